// Windows side of the host: LoadLibraryA, the PE header check, and diagnostics taken from the
// plug-in's own import of OutputDebugStringA. After loading and before REALPluginMain runs, the
// module's import address table entry for that function is pointed at a capturing function that
// records the line for the current Host and forwards it to the real OutputDebugStringA, so a
// debugger attached to the process still sees every line.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <fstream>

#include "internal.h"

namespace refhost {

namespace {

using OutputDebugStringFunction = void(WINAPI*)(LPCSTR);

std::atomic<OutputDebugStringFunction> gRealOutputDebugString{nullptr};
std::atomic<unsigned> gCopySerial{0};

void WINAPI CaptureOutputDebugString(LPCSTR line) {
  try {
    addDiagnostics({std::string(line != nullptr ? line : "")});
  } catch (...) {
    // A line that cannot be recorded is lost; the plug-in must never see an exception from here.
  }
  if (OutputDebugStringFunction real = gRealOutputDebugString.load()) real(line);
}

// Points the module's import of KERNEL32!OutputDebugStringA at CaptureOutputDebugString.
// Returns false when the module does not import it.
bool patchDebugOutput(HMODULE module) {
  auto* base = reinterpret_cast<unsigned char*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) return false;
  HMODULE kernel32 = ::GetModuleHandleA("kernel32.dll");
  auto real = reinterpret_cast<OutputDebugStringFunction>(
      reinterpret_cast<void*>(::GetProcAddress(kernel32, "OutputDebugStringA")));
  gRealOutputDebugString.store(real);
  bool patched = false;
  for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); import->Name != 0;
       ++import) {
    if (::lstrcmpiA(reinterpret_cast<const char*>(base + import->Name), "kernel32.dll") != 0) continue;
    DWORD namesAt = import->OriginalFirstThunk != 0 ? import->OriginalFirstThunk : import->FirstThunk;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + namesAt);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + import->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      bool match = false;
      if (import->OriginalFirstThunk != 0 && !IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal)) {
        auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        match = std::strcmp(reinterpret_cast<const char*>(byName->Name), "OutputDebugStringA") == 0;
      } else {
        match = slots->u1.Function == reinterpret_cast<ULONGLONG>(real);
      }
      if (!match) continue;
      DWORD old = 0;
      if (!::VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) continue;
      slots->u1.Function = reinterpret_cast<ULONGLONG>(&CaptureOutputDebugString);
      ::VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      patched = true;
    }
  }
  return patched;
}

std::string lastError() {
  DWORD code = ::GetLastError();
  char buffer[512] = {};
  DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                  buffer, sizeof buffer, nullptr);
  while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) buffer[--length] = '\0';
  return "error " + std::to_string(code) + (length > 0 ? std::string(": ") + buffer : std::string());
}

// The folder of fresh copies for this process: <temp>\refhost-copies\<pid>-<ticks>, holding an
// "owner" file that stays open, without delete sharing, as long as the process lives. A loaded
// DLL cannot be deleted, so folders are removed by later processes: a folder whose owner file can
// be deleted belongs to a process that has ended. Process ids are reused quickly under Wine,
// hence the start time in the name; and only plain Win32 calls are used, so that two processes
// sweeping and creating at once never meet inside a library routine that retries.
std::string gCopyFolder;

void removeFolder(const std::string& folder) {
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        ::DeleteFileA((folder + "\\" + found.cFileName).c_str());
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
  }
  ::RemoveDirectoryA(folder.c_str());
}

void sweepEndedProcesses(const std::string& root) {
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileA((root + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  std::vector<std::string> ended;
  do {
    std::string name = found.cFileName;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || name == "." || name == "..") continue;
    std::string folder = root + "\\" + name;
    // Deleting the owner file succeeds only when no process holds it open any more.
    if (::DeleteFileA((folder + "\\owner").c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND)
      ended.push_back(folder);
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
  for (const std::string& folder : ended) removeFolder(folder);
}

// Made once per process; empty when no folder could be made (the copy then fails with a message).
const std::string& copyFolder() {
  static const bool made = [] {
    char temp[MAX_PATH + 1];
    DWORD length = ::GetTempPathA(sizeof temp, temp);
    if (length == 0 || length > MAX_PATH) return false;
    std::string root = std::string(temp, length) + "refhost-copies";
    ::CreateDirectoryA(root.c_str(), nullptr);
    sweepEndedProcesses(root);
    // A sweeping process may remove the new folder before its owner file exists: then try again
    // under another name.
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string folder = root + "\\" + std::to_string(::GetCurrentProcessId()) + "-" +
                           std::to_string(::GetTickCount64()) + "-" + std::to_string(attempt);
      if (!::CreateDirectoryA(folder.c_str(), nullptr)) continue;
      // Held open until the process ends; the handle is never closed on purpose.
      HANDLE owner = ::CreateFileA((folder + "\\owner").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (owner == INVALID_HANDLE_VALUE) continue;
      gCopyFolder = folder;
      return true;
    }
    return false;
  }();
  static const std::string none;
  return made ? gCopyFolder : none;
}

}  // namespace

CaptureScope::CaptureScope() = default;
CaptureScope::~CaptureScope() = default;

void addDiagnostics(std::vector<std::string> lines) {
  Host::State* state = currentState();
  if (state == nullptr || lines.empty()) return;
  std::lock_guard lock(state->mutex);
  for (std::string& line : lines) state->diagnostics.push_back(std::move(line));
}

std::optional<std::string> swapEnvironment(const std::string& name, const std::optional<std::string>& value) {
  std::optional<std::string> old;
  char buffer[32768];
  ::SetLastError(ERROR_SUCCESS);
  DWORD length = ::GetEnvironmentVariableA(name.c_str(), buffer, sizeof buffer);
  if (length > 0 && length < sizeof buffer) old = std::string(buffer, length);
  else if (length == 0 && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) old = std::string();
  ::SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
  return old;
}

LoadResult loadModule(const std::string& path, bool freshCopy, PluginMain* main, bool* privateUnwinder) {
  *privateUnwinder = false;  // SEH: every module's unwinder works with the system's
  std::ifstream file(path, std::ios::binary);
  if (!file) return {LoadResult::NotFound, "cannot open " + path};
  std::vector<unsigned char> header(4096);
  file.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
  auto got = static_cast<std::size_t>(file.gcount());
  file.close();
  if (got >= 4 && std::memcmp(header.data(), "\x7f" "ELF", 4) == 0)
    return {LoadResult::NotALibrary, path + " is an ELF file, not a DLL"};
  if (got < 64 || header[0] != 'M' || header[1] != 'Z') return {LoadResult::NotALibrary, path + " has no PE header"};
  std::uint32_t peAt = 0;
  std::memcpy(&peAt, header.data() + 0x3C, 4);
  if (peAt + 24 > got || std::memcmp(header.data() + peAt, "PE\0\0", 4) != 0)
    return {LoadResult::NotALibrary, path + " has an MZ stub but no PE header"};
  std::uint16_t machine = 0, characteristics = 0;
  std::memcpy(&machine, header.data() + peAt + 4, 2);
  std::memcpy(&characteristics, header.data() + peAt + 22, 2);
  if (machine != 0x8664)  // IMAGE_FILE_MACHINE_AMD64
    return {LoadResult::WrongArchitecture, path + " is a PE file for machine " + std::to_string(machine) + ", not x86-64"};
  if ((characteristics & 0x2000) == 0)  // IMAGE_FILE_DLL
    return {LoadResult::NotALibrary, path + " is a PE file but not a DLL"};

  std::string loadPath = path;
  if (freshCopy) {
    const std::string& folder = copyFolder();
    if (folder.empty()) return {LoadResult::NotFound, "cannot make a folder for fresh copies of " + path};
    std::string name = path.substr(path.find_last_of("/\\") + 1);
    std::string::size_type dot = name.find_last_of('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    std::string copy = folder + "\\" + stem + "-" + std::to_string(gCopySerial.fetch_add(1)) + extension;
    if (!::CopyFileA(path.c_str(), copy.c_str(), FALSE))
      return {LoadResult::NotFound, "cannot copy " + path + " to " + copy + ": " + lastError()};
    loadPath = copy;
  }
  HMODULE module = ::LoadLibraryA(loadPath.c_str());
  if (module == nullptr) return {LoadResult::NotALibrary, "LoadLibraryA failed: " + lastError()};
  // Modules stay loaded: the plug-in's static runtime may hold thread-exit hooks.
  auto entry = ::GetProcAddress(module, "REALPluginMain");
  if (entry == nullptr) return {LoadResult::NoEntryPoint, path + " does not export REALPluginMain"};
  patchDebugOutput(module);
  *main = reinterpret_cast<PluginMain>(reinterpret_cast<void*>(entry));
  return {LoadResult::Ok, ""};
}

}  // namespace refhost
