/*
 * Replaces the platform layer with process-wide state under one mutex. The code under test calls
 * the Platform functions, while a test prepares and reads the same state through testplatform.
 */
#include "test_platform.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/platform.h"

namespace {

std::mutex gMutex;
std::vector<std::string> gLines;
std::map<std::string, std::string> gEnvironment;
testplatform::HeapCounts gHeap;
bool gHeapFails = false;

}  // namespace

namespace testplatform {

std::vector<std::string> TakeLines() {
  std::lock_guard lock(gMutex);
  std::vector<std::string> lines;
  lines.swap(gLines);
  return lines;
}

void SetEnv(const std::string& name, std::optional<std::string> value) {
  std::lock_guard lock(gMutex);
  if (value) gEnvironment[name] = *value;
  else gEnvironment.erase(name);
}

HeapCounts Heap() {
  std::lock_guard lock(gMutex);
  return gHeap;
}

void SetHeapFails(bool fails) {
  std::lock_guard lock(gMutex);
  gHeapFails = fails;
}

void Reset() {
  std::lock_guard lock(gMutex);
  gLines.clear();
  gEnvironment.clear();
  gHeap = {};
  gHeapFails = false;
}

}  // namespace testplatform

void PlatformDebugOutput(const char* line) noexcept {
  // Storing the line can throw, and an exception leaving a noexcept function would end the
  // program; the line is dropped instead.
  try {
    std::lock_guard lock(gMutex);
    gLines.emplace_back(line);
  } catch (...) {
  }
}

void* PlatformZeroedAlloc(std::size_t bytes) noexcept {
  std::lock_guard lock(gMutex);
  // Noted before the failure check, so a refused request still shows its size.
  gHeap.lastBytes = bytes;
  if (gHeapFails) return nullptr;
  void* block = std::calloc(1, bytes);
  if (block != nullptr) ++gHeap.taken;
  return block;
}

void PlatformZeroedFree(void* block) noexcept {
  // Null is not counted, so taken and freed can be compared.
  if (block == nullptr) return;
  std::lock_guard lock(gMutex);
  ++gHeap.freed;
  std::free(block);
}

bool PlatformGetEnv(const char* name, char* buffer, std::size_t size, std::size_t* length) noexcept {
  std::lock_guard lock(gMutex);
  auto found = gEnvironment.find(name);
  if (found == gEnvironment.end()) return false;
  const std::string& value = found->second;
  *length = value.size();
  if (size > 0) {
    // One byte is kept for the terminator: "abcdef" into 4 bytes stores "abc", while length still
    // says 6.
    std::size_t copied = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(buffer, value.data(), copied);
    buffer[copied] = '\0';
  }
  return true;
}
