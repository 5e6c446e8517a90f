// Running the probe's own child: the process that actually loads a plug-in. Whatever the
// plug-in does while it loads (crash, hang, write to its diagnostic channel), the parent
// survives it and learns what happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace probe {

// How the child came to an end.
enum class ChildEnd {
  Exited,         // returned from main or called exit; `exitCode` holds its status
  Crashed,        // killed by a signal (POSIX) or an unhandled exception (Windows); see `crashCode`
  TimedOut,       // still running at the deadline; the parent killed it
  FailedToStart,  // the parent could not start it; `startError` says why
};

struct ChildOutcome {
  ChildEnd end = ChildEnd::FailedToStart;
  int exitCode = 0;
  // POSIX: the signal number. Windows: the exception code (such as 0xC0000005).
  std::uint32_t crashCode = 0;
  std::string out;  // everything the child wrote to its standard output
  std::string err;  // everything it wrote to its standard error
  // Windows only: the child's OutputDebugString lines in order, as a debugger receives them.
  std::vector<std::string> debugLines;
  std::string startError;
};

// Starts this very program again with `arguments` (argv[1] onwards), waits at most `timeout`
// for it to end and reports how it ended. The child inherits the parent's environment. On Windows the child runs under the Win32 debug API, so
// its debugger output is captured from the real channel; first-chance exceptions are passed on
// to the child untouched. Never throws for anything the child does.
ChildOutcome RunSelfAsChild(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout);

// A readable name for a crash code: "SIGSEGV" for a signal, "EXCEPTION_ACCESS_VIOLATION" for a
// Windows exception code; empty when the code has no well-known name.
std::string CrashCodeName(std::uint32_t code);

}  // namespace probe
