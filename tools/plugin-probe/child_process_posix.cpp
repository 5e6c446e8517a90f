// POSIX child runner: posix_spawn of /proc/self/exe with both output streams on pipes, a poll
// loop that drains them until the child ends or the deadline passes, and waitpid for the verdict.
#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace probe {
namespace {

// Both ends of a pipe, closed on scope exit unless handed on.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      read = ends[0];
      write = ends[1];
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  bool ok() const { return read >= 0 && write >= 0; }
  void CloseRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Appends everything available on the non-blocking `fd` to `sink`; returns false at end of
// file (or on an error that will not go away), when the descriptor is of no further use.
bool Drain(int fd, std::string& sink) {
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      sink.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN;
  }
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NSN_PROBE_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define NSN_PROBE_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define NSN_PROBE_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define NSN_PROBE_TSAN 1
#endif

// In a sanitizer build the sanitizer's own handlers would catch the plug-in's crash and turn it
// into an ordinary exit, with its report in the host's capture. The child must die of the
// signal for the parent to name it, so the child's sanitizer is told to leave those signals
// alone (the options are read when the child starts; the parent's are long set).
void LeaveFatalSignalsToTheChild() {
#if defined(NSN_PROBE_ASAN) || defined(NSN_PROBE_TSAN)
#if defined(NSN_PROBE_ASAN)
  const char* name = "ASAN_OPTIONS";
#else
  const char* name = "TSAN_OPTIONS";
#endif
  const char* now = std::getenv(name);
  std::string options = now != nullptr ? now : "";
  options += ":handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0";
  ::setenv(name, options.c_str(), 1);
#endif
}

}  // namespace

ChildOutcome RunSelfAsChild(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
  ChildOutcome outcome;
  Pipe out;
  Pipe err;
  if (!out.ok() || !err.ok()) {
    outcome.startError = std::string("cannot create a pipe: ") + std::strerror(errno);
    return outcome;
  }

  std::string self = "/proc/self/exe";
  std::vector<char*> argv;
  std::string name = "plugin-probe";
  argv.push_back(name.data());
  std::vector<std::string> copies = arguments;  // posix_spawn wants mutable strings
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  LeaveFatalSignalsToTheChild();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    outcome.startError = std::string("cannot start the loading process: ") + std::strerror(spawned);
    return outcome;
  }
  out.CloseWrite();
  err.CloseWrite();
  ::fcntl(out.read, F_SETFL, O_NONBLOCK);
  ::fcntl(err.read, F_SETFL, O_NONBLOCK);

  // Drain both pipes and watch the child until it has ended and closed them. At the deadline
  // the child first gets SIGTERM, on which the loading child hands on the diagnostic lines it
  // holds and ends; a child that ignores it gets SIGKILL a little later. A plug-in could also
  // hand its pipe ends to a process that lives on: once the child is gone, the pipes get a short
  // grace period, not the whole deadline.
  using Clock = std::chrono::steady_clock;
  const auto grace = std::chrono::milliseconds(1000);
  auto deadline = Clock::now() + timeout;
  bool outOpen = true;
  bool errOpen = true;
  bool reaped = false;
  bool terminated = false;
  int status = 0;
  for (;;) {
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      deadline = std::min(deadline, Clock::now() + grace / 2);
    }
    if (reaped && !outOpen && !errOpen) break;
    auto now = Clock::now();
    if (now >= deadline) {
      if (reaped) break;
      if (terminated) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        break;
      }
      ::kill(pid, SIGTERM);
      terminated = true;
      deadline = now + grace;
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Short slices: the child can end without closing anything we poll on.
    int slice = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count() + 1, 20));
    pollfd fds[2] = {{outOpen ? out.read : -1, POLLIN, 0}, {errOpen ? err.read : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, slice);
    if (ready <= 0) continue;
    if (outOpen && fds[0].revents != 0) outOpen = Drain(out.read, outcome.out);
    if (errOpen && fds[1].revents != 0) errOpen = Drain(err.read, outcome.err);
  }
  // Whatever is still buffered in the pipes belongs to the outcome too.
  if (outOpen) Drain(out.read, outcome.out);
  if (errOpen) Drain(err.read, outcome.err);

  if (terminated) {
    outcome.end = ChildEnd::TimedOut;
  } else if (WIFSIGNALED(status)) {
    outcome.end = ChildEnd::Crashed;
    outcome.crashCode = static_cast<std::uint32_t>(WTERMSIG(status));
  } else {
    outcome.end = ChildEnd::Exited;
    outcome.exitCode = WEXITSTATUS(status);
  }
  return outcome;
}

std::string CrashCodeName(std::uint32_t code) {
  switch (code) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGKILL: return "SIGKILL";
    case SIGTERM: return "SIGTERM";
    case SIGSYS: return "SIGSYS";
    case SIGPIPE: return "SIGPIPE";
    default: return {};
  }
}

}  // namespace probe
