// POSIX side of the host: dlopen, the ELF header check, and diagnostics read back from standard
// error. The plug-in writes each line with its newline in one write(2) to fd 2; while any call
// into the plug-in runs, fd 2 points at a temporary file (a file, not a pipe, so long output can
// never block the writer), and the lines are read back when the last such call ends.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <unistd.h>

#include "internal.h"

namespace refhost {

namespace {

std::mutex gCaptureMutex;
int gCaptureDepth = 0;     // open scopes across all threads
int gSavedStderr = -1;     // the real fd 2 while redirected
int gCaptureFile = -1;     // the temporary file fd 2 points at

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // a last line without its newline still counts
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::atomic<unsigned> gCopySerial{0};

// True when the loaded module lists a needed library whose name starts with `prefix`. Unknown
// (no link map) counts as true: the check must never stop a module it cannot read.
bool needsLibrary(void* module, const char* prefix) {
  struct link_map* map = nullptr;
  if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_ld == nullptr) return true;
  const char* strings = nullptr;
  for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag != DT_STRTAB) continue;
    // The loader relocates this entry in place; an unrelocated one is relative to the base.
    ElfW(Addr) at = d->d_un.d_ptr;
    if (at < map->l_addr) at += map->l_addr;
    strings = reinterpret_cast<const char*>(at);
  }
  if (strings == nullptr) return true;
  for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_NEEDED && std::strncmp(strings + d->d_un.d_val, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

}  // namespace

CaptureScope::CaptureScope() {
  std::lock_guard lock(gCaptureMutex);
  if (gCaptureDepth++ > 0) return;
  std::cerr.flush();
  std::fflush(stderr);
  char name[] = "/tmp/refhost-stderr-XXXXXX";
  int file = ::mkstemp(name);
  if (file < 0) return;  // no capture possible: the lines go to the real stderr
  ::unlink(name);
  gSavedStderr = ::dup(STDERR_FILENO);
  if (gSavedStderr < 0 || ::dup2(file, STDERR_FILENO) < 0) {
    if (gSavedStderr >= 0) ::close(gSavedStderr);
    gSavedStderr = -1;
    ::close(file);
    return;
  }
  gCaptureFile = file;
}

CaptureScope::~CaptureScope() {
  std::string text;
  {
    std::lock_guard lock(gCaptureMutex);
    if (--gCaptureDepth > 0 || gCaptureFile < 0) return;
    std::cerr.flush();
    std::fflush(stderr);
    ::dup2(gSavedStderr, STDERR_FILENO);
    ::close(gSavedStderr);
    gSavedStderr = -1;
    ::lseek(gCaptureFile, 0, SEEK_SET);
    char buffer[8192];
    for (;;) {
      ssize_t got = ::read(gCaptureFile, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(gCaptureFile);
    gCaptureFile = -1;
  }
  addDiagnostics(splitLines(text));
}

void addDiagnostics(std::vector<std::string> lines) {
  Host::State* state = currentState();
  if (state == nullptr || lines.empty()) return;
  std::lock_guard lock(state->mutex);
  for (std::string& line : lines) state->diagnostics.push_back(std::move(line));
}

std::optional<std::string> swapEnvironment(const std::string& name, const std::optional<std::string>& value) {
  std::optional<std::string> old;
  if (const char* now = std::getenv(name.c_str())) old = now;
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
  return old;
}

LoadResult loadModule(const std::string& path, bool freshCopy, PluginMain* main, bool* privateUnwinder) {
  *privateUnwinder = false;
  std::ifstream file(path, std::ios::binary);
  if (!file) return {LoadResult::NotFound, "cannot open " + path + ": " + std::strerror(errno)};
  unsigned char header[64] = {};
  file.read(reinterpret_cast<char*>(header), sizeof header);
  auto got = static_cast<std::size_t>(file.gcount());
  file.close();
  if (got >= 2 && header[0] == 'M' && header[1] == 'Z')
    return {LoadResult::NotALibrary, path + " is a PE file, not an ELF shared object"};
  if (got < 20 || std::memcmp(header, "\x7f" "ELF", 4) != 0)
    return {LoadResult::NotALibrary, path + " has no ELF header"};
  auto machine = static_cast<unsigned>(header[18] | (header[19] << 8));
  if (header[4] != 2 || machine != 62)  // ELFCLASS64, EM_X86_64
    return {LoadResult::WrongArchitecture, path + " is an ELF file for machine " + std::to_string(machine) +
                                               (header[4] != 2 ? " (32-bit)" : "") + ", not x86-64"};
  auto type = static_cast<unsigned>(header[16] | (header[17] << 8));
  if (type != 3)  // ET_DYN
    return {LoadResult::NotALibrary, path + " is an ELF file of type " + std::to_string(type) + ", not a shared object"};

  std::string loadPath = path;
  if (freshCopy) {
    // Each load gets its own copy, so its own globals: the plug-in never resets them.
    std::filesystem::path source(path);
    std::filesystem::path copy = std::filesystem::temp_directory_path() /
                                 (source.stem().string() + "-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(gCopySerial.fetch_add(1)) + source.extension().string());
    std::error_code error;
    std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing, error);
    if (error) return {LoadResult::NotFound, "cannot copy " + path + " to " + copy.string() + ": " + error.message()};
    loadPath = copy.string();
  }
  void* module = ::dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::string why = module == nullptr ? std::string(::dlerror()) : std::string();
  if (freshCopy) ::unlink(loadPath.c_str());  // the mapping stays; the name is not needed
  if (module == nullptr) return {LoadResult::NotALibrary, "dlopen failed: " + why};
  // Modules stay loaded: the plug-in's static runtime may hold thread-exit hooks.
  void* entry = ::dlsym(module, "REALPluginMain");
  if (entry == nullptr) return {LoadResult::NoEntryPoint, path + " does not export REALPluginMain"};
  *main = reinterpret_cast<PluginMain>(entry);
  *privateUnwinder = !needsLibrary(module, "libgcc_s.so");
  return {LoadResult::Ok, ""};
}

}  // namespace refhost
