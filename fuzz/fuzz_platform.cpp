#include "fuzz_platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/diag_log.h"
#include "platform/platform.h"

namespace {

std::vector<std::string> gLines;
long gOutstanding = 0;

}  // namespace

namespace fuzzplatform {

std::vector<std::string> TakeLines() {
  std::vector<std::string> lines;
  lines.swap(gLines);
  return lines;
}

long OutstandingBlocks() { return gOutstanding; }

void Reset() {
  gLines.clear();
  gOutstanding = 0;
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

}  // namespace fuzzplatform

// A line is handed over in a buffer of kDebugLineSize bytes and must end inside it. Each call is
// captured as one line; what a line may contain is for each target to judge.
void PlatformDebugOutput(const char* line) noexcept {
  if (line == nullptr) fuzzplatform::Fail("a null diagnostic line");
  const std::size_t length = ::strnlen(line, static_cast<std::size_t>(kDebugLineSize));
  if (length == static_cast<std::size_t>(kDebugLineSize)) fuzzplatform::Fail("a diagnostic line without its NUL");
  gLines.emplace_back(line, length);
}

void* PlatformZeroedAlloc(std::size_t bytes) noexcept {
  void* block = std::calloc(1, bytes);
  if (block != nullptr) ++gOutstanding;
  return block;
}

void PlatformZeroedFree(void* block) noexcept {
  if (block == nullptr) return;
  --gOutstanding;
  std::free(block);
}

bool PlatformGetEnv(const char*, char*, std::size_t, std::size_t*) noexcept { return false; }
