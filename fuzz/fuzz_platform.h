// The platform layer the fuzz targets link in place of the real one: diagnostic lines are
// captured one per write (each checked to end inside its 4096-byte buffer), zero-filled blocks
// are counted, and the environment is empty.
#pragma once

#include <string>
#include <vector>

namespace fuzzplatform {

// Every line written since the last call, in order; clears the capture.
std::vector<std::string> TakeLines();
// Zero-filled blocks taken and not yet freed.
long OutstandingBlocks();
// Back to no lines and no blocks counted.
void Reset();

// Prints `what` and aborts, so that libFuzzer keeps the input that led here.
[[noreturn]] void Fail(const std::string& what);

}  // namespace fuzzplatform
