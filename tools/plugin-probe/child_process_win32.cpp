// Windows child runner: the child runs under the Win32 debug API, so this process is its
// debugger. That is how the plug-in's OutputDebugStringA lines are read from the real channel,
// and how a crash is seen as the exception that caused it. Standard output and standard error
// come through pipes that two threads drain while the debug loop runs.
#include "child_process.h"

#include <thread>

#include <windows.h>

namespace probe {
namespace {

// Closes a handle on scope exit.
struct Handle {
  HANDLE value = nullptr;
  Handle() = default;
  explicit Handle(HANDLE h) : value(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  void Close() {
    if (value != nullptr && value != INVALID_HANDLE_VALUE) ::CloseHandle(value);
    value = nullptr;
  }
};

// One argument quoted the way the C runtime's command-line parser reads it back.
std::string QuoteArgument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) return argument;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') quoted.append(backslashes * 2 + 1, '\\');
    else quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');  // the closing quote must not be escaped
  quoted += '"';
  return quoted;
}

std::string LastErrorText(const char* what) {
  return std::string(what) + " (Windows error " + std::to_string(::GetLastError()) + ")";
}

// Reads a pipe to its end on a thread of its own.
void DrainPipe(HANDLE pipe, std::string* sink) {
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) sink->append(buffer, got);
}

// The text of an OUTPUT_DEBUG_STRING_EVENT, read from the child's memory. The length the
// event gives counts the terminating NUL; the text ends at the first NUL in any case.
std::string ReadDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info) {
  std::size_t units = info.nDebugStringLength;
  if (units == 0) return {};
  std::size_t unitSize = info.fUnicode ? 2 : 1;
  std::string raw(units * unitSize, '\0');
  SIZE_T got = 0;
  if (!::ReadProcessMemory(process, info.lpDebugStringData, raw.data(), raw.size(), &got)) {
    // The tail may cross into an unreadable page; take what the process will give.
    got = 0;
    for (std::size_t at = 0; at < raw.size(); ++at) {
      SIZE_T one = 0;
      if (!::ReadProcessMemory(process, static_cast<const char*>(info.lpDebugStringData) + at, &raw[at], 1, &one) ||
          one != 1)
        break;
      got = at + 1;
    }
  }
  raw.resize(got);
  if (!info.fUnicode) return raw.substr(0, raw.find('\0'));
  // Wide text, narrowed to UTF-8.
  std::wstring wide;
  for (std::size_t at = 0; at + 1 < raw.size(); at += 2) {
    wchar_t unit = static_cast<wchar_t>(static_cast<unsigned char>(raw[at]) |
                                        (static_cast<unsigned char>(raw[at + 1]) << 8));
    if (unit == L'\0') break;
    wide += unit;
  }
  if (wide.empty()) return {};
  int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                   nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), narrow.data(), size, nullptr,
                        nullptr);
  return narrow;
}

// A pipe whose read end stays here and whose write end the child inherits.
bool MakeChildPipe(Handle& readEnd, Handle& writeEnd) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) return false;
  readEnd.value = r;
  writeEnd.value = w;
  return ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0) != 0;
}

}  // namespace

ChildOutcome RunSelfAsChild(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
  ChildOutcome outcome;

  char self[MAX_PATH * 4];
  DWORD selfLength = ::GetModuleFileNameA(nullptr, self, sizeof self);
  if (selfLength == 0 || selfLength >= sizeof self) {
    outcome.startError = LastErrorText("cannot find the probe's own program file");
    return outcome;
  }
  std::string commandLine = QuoteArgument(self);
  for (const auto& argument : arguments) commandLine += ' ' + QuoteArgument(argument);

  Handle outRead, outWrite, errRead, errWrite;
  if (!MakeChildPipe(outRead, outWrite) || !MakeChildPipe(errRead, errWrite)) {
    outcome.startError = LastErrorText("cannot create a pipe");
    return outcome;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul(::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                           nullptr));

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul.value;
  startup.hStdOutput = outWrite.value;
  startup.hStdError = errWrite.value;
  PROCESS_INFORMATION child{};
  if (!::CreateProcessA(self, commandLine.data(), nullptr, nullptr, TRUE, DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr,
                        &startup, &child)) {
    outcome.startError = LastErrorText("cannot start the loading process");
    return outcome;
  }
  Handle process(child.hProcess);
  Handle thread(child.hThread);
  outWrite.Close();  // the child holds the only write ends now, so the readers see its end
  errWrite.Close();
  nul.Close();
  std::thread outReader(DrainPipe, outRead.value, &outcome.out);
  std::thread errReader(DrainPipe, errRead.value, &outcome.err);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  bool killed = false;
  bool crashed = false;
  bool sawLoaderBreakpoint = false;
  DWORD exitCode = 0;
  for (;;) {
    DEBUG_EVENT event{};
    DWORD slice = 100;
    if (!killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ::TerminateProcess(process.value, 1);  // its exit arrives as a debug event like any other
        killed = true;
      } else if (left < slice) {
        slice = static_cast<DWORD>(left);
      }
    }
    if (!::WaitForDebugEvent(&event, slice)) continue;

    DWORD continueStatus = DBG_CONTINUE;
    bool exited = false;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        if (event.u.CreateProcessInfo.hFile != nullptr) ::CloseHandle(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile != nullptr) ::CloseHandle(event.u.LoadDll.hFile);
        break;
      case OUTPUT_DEBUG_STRING_EVENT:
        outcome.debugLines.push_back(ReadDebugString(process.value, event.u.DebugString));
        break;
      case EXCEPTION_DEBUG_EVENT: {
        const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
        if (event.u.Exception.dwFirstChance == 0) {
          // Nobody in the child handled it: this is the crash. Passing it on ends the process.
          if (!crashed) outcome.crashCode = record.ExceptionCode;
          crashed = true;
          continueStatus = DBG_EXCEPTION_NOT_HANDLED;
        } else if (record.ExceptionCode == EXCEPTION_BREAKPOINT && !sawLoaderBreakpoint) {
          sawLoaderBreakpoint = true;  // the loader's break-in for a newly attached debugger
        } else {
          continueStatus = DBG_EXCEPTION_NOT_HANDLED;  // the child's own handlers decide
        }
        break;
      }
      case EXIT_PROCESS_DEBUG_EVENT:
        exitCode = event.u.ExitProcess.dwExitCode;
        exited = true;
        break;
      default:
        break;
    }
    ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continueStatus);
    if (exited) break;
  }

  outReader.join();
  errReader.join();
  if (killed) {
    outcome.end = ChildEnd::TimedOut;
  } else if (crashed) {
    outcome.end = ChildEnd::Crashed;
  } else if ((exitCode & 0xF0000000u) == 0xC0000000u) {
    // Ended by an error status without a second chance reaching us (a fail-fast, say).
    outcome.end = ChildEnd::Crashed;
    outcome.crashCode = exitCode;
  } else {
    outcome.end = ChildEnd::Exited;
    outcome.exitCode = static_cast<int>(exitCode);
  }
  return outcome;
}

std::string CrashCodeName(std::uint32_t code) {
  switch (code) {
    case 0xC0000005u: return "EXCEPTION_ACCESS_VIOLATION";
    case 0xC000001Du: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case 0xC0000094u: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case 0xC0000095u: return "EXCEPTION_INT_OVERFLOW";
    case 0xC00000FDu: return "EXCEPTION_STACK_OVERFLOW";
    case 0xC0000096u: return "EXCEPTION_PRIV_INSTRUCTION";
    case 0xC0000409u: return "STATUS_STACK_BUFFER_OVERRUN";
    case 0xC0000374u: return "STATUS_HEAP_CORRUPTION";
    case 0x80000003u: return "EXCEPTION_BREAKPOINT";
    case 0xE06D7363u: return "C++ exception (MSVC)";
    case 0x20474343u: return "C++ exception (GCC)";
    default: return {};
  }
}

}  // namespace probe
