// The loading child: loads the plug-in into the reference host and writes what the host saw
// to standard output for the parent. Nothing here protects against the plug-in: if it crashes
// or hangs, this process does, and the parent reports it.
#include "probe_child.h"

#include <cstdint>
#include <cstdio>
#include <exception>

#include "refhost/refhost.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace probe {
namespace {

constexpr std::uint64_t kStandardAccessor = UINT64_MAX;

std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The start and file name of the loaded module an address lies in; false when none does.
bool ModuleOf(std::uint64_t address, std::uint64_t& base, std::string& file) {
#if defined(_WIN32)
  HMODULE module = nullptr;
  if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(address), &module))
    return false;
  char name[MAX_PATH * 4];
  DWORD length = ::GetModuleFileNameA(module, name, sizeof name);
  base = reinterpret_cast<std::uint64_t>(module);
  file = length > 0 && length < sizeof name ? BaseName(name) : std::string();
  return true;
#else
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fbase == nullptr) return false;
  base = reinterpret_cast<std::uint64_t>(info.dli_fbase);
  file = info.dli_fname != nullptr ? BaseName(info.dli_fname) : std::string();
  return true;
#endif
}

// Describes function addresses as module plus offset, so that members sharing a body show the
// same text from run to run. The host loads a fresh copy of the plug-in under a temporary name;
// addresses inside that copy are named after the file the user gave.
class CodeNamer {
 public:
  CodeNamer(std::uint64_t pluginAddress, std::string pluginName) : pluginName_(std::move(pluginName)) {
    std::string ignored;
    if (pluginAddress == 0 || !ModuleOf(pluginAddress, pluginBase_, ignored)) pluginBase_ = 0;
  }
  CodeRef operator()(std::uint64_t address) const {
    CodeRef ref;
    ref.address = address;
    if (address == 0 || address == kStandardAccessor) return ref;
    std::uint64_t base = 0;
    std::string file;
    if (!ModuleOf(address, base, file)) return ref;
    char offset[24];
    std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(address - base));
    ref.where = base == pluginBase_ && pluginBase_ != 0 ? pluginName_ : file;
    ref.where.append(offset);
    return ref;
  }

 private:
  std::string pluginName_;
  std::uint64_t pluginBase_ = 0;
};

std::vector<Attribute> Attributes(const std::vector<refhost::AttributeInfo>& from) {
  std::vector<Attribute> to;
  for (const auto& a : from) to.push_back({a.name, a.value});
  return to;
}

ClassListing Listing(const refhost::ClassInfo& c, const CodeNamer& name) {
  ClassListing l;
  l.name = c.name;
  if (c.hasSuper) l.superName = c.superName;
  l.version = c.version;
  l.dataSize = c.dataSize;
  l.forSystemUse = c.forSystemUse;
  l.flags = c.flags;
  l.constructor = name(c.constructor);
  l.destructor = name(c.destructor);
  l.registrations = c.registrations;
  l.attributes = Attributes(c.attributes);
  auto properties = [&](const std::vector<refhost::PropertyInfo>& from, Member::Kind kind) {
    for (const auto& p : from) {
      Member m;
      m.kind = kind;
      m.text = p.name;
      m.type = p.type;
      m.flags = p.flags;
      m.function = name(p.getter);
      m.setter = name(p.setter);
      m.standardGetter = p.standardGetter;
      m.standardSetter = p.standardSetter;
      m.offset = p.param;
      m.attributes = Attributes(p.attributes);
      l.members.push_back(std::move(m));
    }
  };
  auto methods = [&](const std::vector<refhost::MethodInfo>& from, Member::Kind kind) {
    for (const auto& f : from) {
      Member m;
      m.kind = kind;
      m.text = f.declaration;
      m.flags = f.flags;
      m.function = name(f.function);
      m.setter = name(f.setter);
      m.attributes = Attributes(f.attributes);
      l.members.push_back(std::move(m));
    }
  };
  properties(c.properties, Member::Property);
  properties(c.sharedProperties, Member::SharedProperty);
  methods(c.methods, Member::Method);
  methods(c.sharedMethods, Member::SharedMethod);
  for (const auto& e : c.events) {
    Member m;
    m.kind = Member::Event;
    m.text = e.declaration;
    l.members.push_back(std::move(m));
  }
  for (const auto& k : c.constants) {
    Member m;
    m.kind = Member::Constant;
    m.text = k.declaration;
    l.members.push_back(std::move(m));
  }
  return l;
}

#if !defined(_WIN32)
// While the host runs the plug-in, fd 2 points at the host's capture file, which the host reads
// back only when the call returns. When it never returns (a crash, or the parent's SIGTERM at
// the time-out) the lines would die with the process; these handlers copy them to the real
// standard error, the parent's pipe, and then let the signal end the process as it would have.
int gRealStderr = -1;

void ForwardCaptureAndEnd(int signal) {
  struct stat file {};
  if (gRealStderr >= 0 && ::fstat(STDERR_FILENO, &file) == 0 && S_ISREG(file.st_mode)) {
    char buffer[4096];
    off_t at = 0;
    for (;;) {
      ssize_t got = ::pread(STDERR_FILENO, buffer, sizeof buffer, at);
      if (got <= 0) break;
      at += got;
      for (ssize_t sent = 0; sent < got;) {
        ssize_t written = ::write(gRealStderr, buffer + sent, static_cast<std::size_t>(got - sent));
        if (written <= 0) break;
        sent += written;
      }
    }
  }
  ::raise(signal);  // SA_RESETHAND has put back the default action: it ends the process on return
}

// Installs ForwardCaptureAndEnd for the signals a crashing plug-in raises and for SIGTERM, on
// an alternate stack (a plug-in may have overflowed its own), and turns off core files: the
// parent reports the crash.
void ForwardCaptureOnFatalSignals() {
  gRealStderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  static char alternateStack[1 << 16];
  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = ForwardCaptureAndEnd;
  action.sa_flags = static_cast<int>(static_cast<unsigned>(SA_RESETHAND) | SA_ONSTACK);
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS, SIGTERM})
    ::sigaction(signal, &action, nullptr);
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}
#endif

Outcome OutcomeOf(refhost::LoadResult::Status status) {
  switch (status) {
    case refhost::LoadResult::Ok: return Outcome::Loaded;
    case refhost::LoadResult::NotALibrary: return Outcome::NotALibrary;
    case refhost::LoadResult::NoEntryPoint: return Outcome::NoEntryPoint;
    case refhost::LoadResult::WrongArchitecture: return Outcome::WrongArchitecture;
    case refhost::LoadResult::NotFound: return Outcome::NotFound;
  }
  return Outcome::NotALibrary;
}

}  // namespace

int RunLoadingChild(const ProbeOptions& o) {
#if defined(_WIN32)
  ::_setmode(::_fileno(stdout), _O_BINARY);  // the parent reads the lines byte for byte
#else
  ForwardCaptureOnFatalSignals();
#endif
  try {
    refhost::Options options;
    options.version = o.hostVersion;
    options.runtime = o.runtime;
    options.missing.insert(o.missing.begin(), o.missing.end());
    options.nullResolver = o.nullResolver;
    // The listing depends on the options alone, not on what the user's shell has set.
    if (o.debug)
      options.env.emplace("TVKDEBUG", std::string(1, '1'));
    else
      options.unsetEnv.insert("TVKDEBUG");
    refhost::Host host(options);
    refhost::LoadResult loaded = host.load(o.pluginPath);

    ProbeReport report;
    report.outcome = OutcomeOf(loaded.status);
    report.message = loaded.message;
    report.announcedLevel = host.announcedLevel();
    for (const auto& entry : refhost::entryPointNames()) report.resolved.emplace_back(entry, host.resolveCount(entry));
    const auto& classes = host.classes();
    CodeNamer namer(classes.empty() ? 0 : classes.front().recordAddress, BaseName(o.pluginPath));
    for (const auto& c : classes) report.classes.push_back(Listing(c, namer));
    report.changedRecords = host.changedRecords();
    report.diagnostics = host.takeDiagnostics();

    std::string encoded = EncodeForParent(report);
    std::fwrite(encoded.data(), 1, encoded.size(), stdout);
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plugin-probe: the reference host failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "plugin-probe: the reference host failed with a non-standard exception\n");
  }
  return kExitProbeFailed;
}

}  // namespace probe
