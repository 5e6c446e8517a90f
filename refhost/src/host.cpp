// Placeholder bodies while the host is being written.
#include "refhost/refhost.h"

namespace refhost {

struct Host::State {};

bool LedgerReport::balanced() const { return liveStrings == 0 && liveObjects == 0 && errors.empty(); }
std::optional<Declaration> parseDeclaration(std::string_view, std::string*) { return std::nullopt; }
std::optional<std::string> convertText(std::string_view, std::uint32_t, std::uint32_t) { return std::nullopt; }
ClassInfo readClassRecord(const void*) { return {}; }
const std::vector<std::string>& entryPointNames() { static const std::vector<std::string> names; return names; }

Host::Host(Options) : state_(std::make_unique<State>()) {}
Host::~Host() = default;
Host* Host::current() { return nullptr; }
void* Host::Resolve(const char*) { return nullptr; }
LoadResult Host::load(const std::string&, bool) { return {LoadResult::NotFound, "not written yet"}; }
void Host::runMain(PluginMain) {}
std::optional<std::int32_t> Host::announcedLevel() const { return std::nullopt; }
int Host::resolveCount(const std::string&) const { return 0; }
std::vector<std::string> Host::takeDiagnostics() { return {}; }
std::uint64_t Host::entryCalls() const { return 0; }
Handle Host::makeString(std::string_view, std::uint32_t) { return nullptr; }
StringInfo Host::string(Handle) const { return {}; }
std::string Host::utf8(Handle) const { return {}; }
ObjectInfo Host::object(Handle) const { return {}; }
void* Host::instanceData(Handle) const { return nullptr; }
void Host::release(Handle) {}
std::optional<ExceptionInfo> Host::takePendingException() { return std::nullopt; }
LedgerReport Host::ledger() const { return {}; }
void Host::setKnownClass(const std::string&) {}
const std::vector<ClassInfo>& Host::classes() const { static const std::vector<ClassInfo> none; return none; }
const ClassInfo* Host::findClass(const std::string&) const { return nullptr; }
std::vector<std::string> Host::changedRecords() const { return {}; }
Handle Host::newInstance(const std::string&) { return nullptr; }
CallResult Host::call(Handle, const std::string&, const std::string&, const std::vector<Value>&) { return {}; }
CallResult Host::get(Handle, const std::string&, const std::string&) { return {}; }
CallResult Host::set(Handle, const std::string&, const std::string&, Value) { return {}; }
void Host::setFaultPlan(FaultPlan) {}
std::uint64_t Host::faultsInjected() const { return 0; }

}  // namespace refhost
