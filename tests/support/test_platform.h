// The platform layer unit tests link in place of the real one: it captures every diagnostic
// line, serves environment variables from a table, counts zero-filled heap blocks and can make
// them fail.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace testplatform {

// Every line written since the last call, in order; clears the capture.
std::vector<std::string> TakeLines();

// What the environment lookup answers for `name` (nullopt: no such variable).
void SetEnv(const std::string& name, std::optional<std::string> value);

// Heap blocks: how many were taken and freed, and how many bytes the last one asked for.
struct HeapCounts {
  int taken = 0;
  int freed = 0;
  std::size_t lastBytes = 0;
};
HeapCounts Heap();
// While set, every zero-filled block request fails.
void SetHeapFails(bool fails);

// Back to the state at start: no lines, no variables, counters zero, heap working.
void Reset();

}  // namespace testplatform
