// plugin-probe run as a user runs it, as a program of its own: on the built plug-in, and on
// fixtures that fail to load in each way the probe tells apart. Natively it is the Linux
// program; in the Windows build it is plugin-probe.exe, started through CreateProcess under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <csignal>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX expects a program to declare this itself; RunProbe hands it to posix_spawn so that the
// probe inherits the test's environment.
extern char** environ;
#endif

namespace {

const char* const kProbe = NSN_PROBE_PATH;
const char* const kPlugin = NSN_PLUGIN_PATH;

// What one run of the probe left behind.
struct ProbeRun {
  int status = -1;  // exit status; -1 when the run did not end by itself
  std::string out;
  std::string err;
};

// How long a single probe run may take before the test gives up on it. The probe has its own
// time-out for the load; this one only keeps a broken probe from hanging the test.
constexpr auto kRunLimit = std::chrono::seconds(90);

#if defined(_WIN32)

// Writes one argument so that the usual Windows command-line parsing gives back the same text. An
// argument without blanks or quotes goes through as it is; an empty one must become a pair of
// quotes or it would vanish from the line.
std::string Quote(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote, so a run is held back until the next
    // character is known. One backslash before a quote becomes three and then the quote; one
    // before a letter stays one.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // The closing quote follows a trailing run, so the run is doubled; otherwise its last backslash
  // would escape that quote.
  quoted.append(backslashes * 2, '\\');
  return quoted + '"';
}

// Runs on a thread of its own until the pipe's last write handle is closed, which makes ReadFile
// fail. The sink must outlive the thread and is not to be read before the join.
void ReadAll(HANDLE pipe, std::string* sink) {
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) sink->append(buffer, got);
}

// Runs the probe with `arguments`; its output streams come back whole.
ProbeRun RunProbe(const std::vector<std::string>& arguments) {
  ProbeRun run;
  std::string commandLine = Quote(kProbe);
  for (const auto& a : arguments) commandLine += ' ' + Quote(a);
  // Handles are created inheritable because the child needs the write ends; the read ends lose the
  // flag again below, so they stay with the test.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite;
  if (!::CreatePipe(&outRead, &outWrite, &inherit, 0) || !::CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    ADD_FAILURE() << "CreatePipe failed";
    return run;
  }
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION process{};
  // With no application name given, the first quoted token of the line names the program.
  // Inheritance must be TRUE for the standard handles to reach it. The test's own write ends are
  // closed right afterwards, or the readers would never see the end of the streams.
  BOOL started = ::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                  &process);
  ::CloseHandle(outWrite);
  ::CloseHandle(errWrite);
  if (!started) {
    ADD_FAILURE() << "cannot start " << commandLine << " (error " << ::GetLastError() << ")";
    ::CloseHandle(outRead);
    ::CloseHandle(errRead);
    return run;
  }
  // Both pipes are drained while the test waits. A probe that filled one with nobody reading would
  // block in its write and never exit.
  std::thread outReader(ReadAll, outRead, &run.out);
  std::thread errReader(ReadAll, errRead, &run.err);
  DWORD limit = static_cast<DWORD>(std::chrono::milliseconds(kRunLimit).count());
  if (::WaitForSingleObject(process.hProcess, limit) != WAIT_OBJECT_0) {
    ADD_FAILURE() << commandLine << " did not end";
    ::TerminateProcess(process.hProcess, 255);
    ::WaitForSingleObject(process.hProcess, INFINITE);
  } else {
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    // Exit codes are unsigned here, so a process that died of an exception shows up as a negative
    // status: 0xC0000005 becomes -1073741819.
    run.status = static_cast<int>(code);
  }
  // The joins must come before the text is touched below, since the readers append to the same
  // strings.
  outReader.join();
  errReader.join();
  // The probe writes text lines the Windows way; the checks compare lines, not line ends.
  for (std::string* text : {&run.out, &run.err}) {
    // Only a carriage return directly before a line feed is dropped; a lone one stays in the text
    // for the checks to see.
    std::string lf;
    for (std::size_t i = 0; i < text->size(); ++i)
      if (!((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n')) lf += (*text)[i];
    *text = lf;
  }
  ::CloseHandle(outRead);
  ::CloseHandle(errRead);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  return run;
}

#else

// Runs the probe with `arguments`; its output streams come back whole.
ProbeRun RunProbe(const std::vector<std::string>& arguments) {
  ProbeRun run;
  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  // posix_spawn takes pointers to non-const characters, so the arguments are copied. The copies
  // and the name must live until the call returns, because argv only points into them.
  std::vector<std::string> copies = arguments;
  std::string name = kProbe;
  std::vector<char*> argv = {name.data()};
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions run in the child in the order added: the write ends become its standard output
  // and error, then the read ends it has no use for are closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, so the result itself is
  // reported. Closing the parent's write ends below is what lets read return 0 once the probe is
  // done.
  int spawned = ::posix_spawn(&pid, kProbe, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << kProbe << ": error " << spawned;
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  // Counts the pipes not yet at their end. The loop finishes when both streams have ended, and
  // only then is the process waited for, so no output is lost.
  int open = 2;
  bool killed = false;
  while (open > 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << kProbe << " did not end";
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // The 100 ms limit brings the loop back to the deadline check even while the probe is silent.
    // A time-out and an interrupted poll are treated alike: go round again.
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up may be reported alone, and the read
      // then returns the 0 that ends the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      // One read takes at most 4096 bytes; whatever is left makes the next poll return at once. A
      // result of 0 or an error other than EINTR closes the stream.
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor, so a finished stream can keep its slot
        // and the index still matches its sink.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Descriptors are left open here only when the deadline broke off the loop.
  for (auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  int status = 0;
  // The child is reaped after a kill too, so it does not stay behind as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A probe that died of a signal, by the test's hand or its own, keeps status -1 and so cannot
  // match an expected exit status.
  if (!killed && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

#endif

// The lines of a stream without their line ends.
std::vector<std::string> Lines(const std::string& text) {
  // Empty lines inside the text count, but a final line feed starts no further line: "a\n\nb\n"
  // gives "a", "" and "b". Empty text gives no lines, which lets a caller count the messages on a
  // stream.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    // For a last line without a line feed, end is the text size, so start moves past it and the
    // loop stops.
    start = end + 1;
  }
  return lines;
}

// Compares whole lines, leading blanks included, so an expected member line must carry its
// indentation.
bool HasLine(const std::string& text, const std::string& line) {
  for (const auto& l : Lines(text))
    if (l == line) return true;
  return false;
}

// A directory of the test's own for files it makes, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    // CTest may run several of these tests at once, each in a process of its own.
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            ("probe-test-" + std::to_string(stamp) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    // The overload with an error code reports a failed removal instead of throwing, which a
    // destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name, const std::string& bytes) const {
    std::filesystem::path file = path_ / name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out. Binary mode keeps line feeds from being rewritten on Windows.
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file.string();
  }
  // Creates nothing: the path lies in a directory that exists, but no file is there unless File
  // made one of that name.
  std::string Absent(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::string& path) {
  // Opening at the end makes tellg the file size.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  EXPECT_TRUE(file.good()) << "cannot read " << path;
  // tellg gives -1 when the file could not be opened; the clamp turns that into an empty string
  // instead of an enormous length.
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(file.tellg(), 0)), '\0');
  file.seekg(0);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The real plug-in's bytes with the header's machine field set to 64-bit ARM: the ELF
// e_machine at offset 18 (EM_AARCH64, 183), or the PE file header's Machine, four bytes after
// the offset that the DOS header keeps at 0x3C (IMAGE_FILE_MACHINE_ARM64, 0xAA64).
std::string ForAnotherArchitecture(std::string bytes) {
  // Writes the low byte first, as both headers are read here: 183 becomes B7 00 and 0xAA64 becomes
  // 64 AA. The at calls throw if the file is too short.
  auto put16 = [&](std::size_t at, unsigned value) {
    bytes.at(at) = static_cast<char>(value & 0xFF);
    bytes.at(at + 1) = static_cast<char>(value >> 8);
  };
  if (bytes.compare(0, 4, "\x7f" "ELF") == 0) {
    put16(18, 183);
  } else {
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended and spoiling
    // the offset put together below.
    auto byte = [&](std::size_t at) { return static_cast<std::size_t>(static_cast<unsigned char>(bytes.at(at))); };
    std::size_t pe = byte(0x3C) | byte(0x3D) << 8 | byte(0x3E) << 16 | byte(0x3F) << 24;
    // The signature holds two zero bytes, so its length is given; a plain literal would stop after
    // "PE". With an offset of 0x80, the machine field lies at 0x84.
    EXPECT_EQ(bytes.compare(pe, 4, std::string("PE\0\0", 4)), 0) << "no PE header";
    put16(pe + 4, 0xAA64);
  }
  return bytes;
}

// ---- a small JSON checker: is the text exactly one well-formed JSON value? ----

class JsonChecker {
 public:
  // Keeps a reference only, so the text must outlive the checker.
  explicit JsonChecker(const std::string& text) : s_(text) {}
  // Value stops right after one value; blanks may follow, but other text leaves the position short
  // of the end and fails the check.
  bool Valid() {
    Space();
    if (!Value()) return false;
    Space();
    return at_ == s_.size();
  }

 private:
  void Space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) ++at_;
  }
  // Skips blanks first and moves past the character only on a match, so a caller can try one
  // character and then another.
  bool Eat(char c) {
    Space();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool Word(const char* w) {
    std::string word(w);
    if (s_.compare(at_, word.size(), word) != 0) return false;
    at_ += word.size();
    return true;
  }
  bool String() {
    if (!Eat('"')) return false;
    while (at_ < s_.size()) {
      char c = s_[at_++];
      if (c == '"') return true;
      // JSON allows control characters in a string only as escapes, so a raw line feed inside
      // quotes is refused.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') continue;
      if (at_ >= s_.size()) return false;
      char e = s_[at_++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i)
          if (at_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[at_++]))) return false;
      } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
        return false;
      }
    }
    return false;
  }
  // Value comes here for a start character it does not know, so taking nothing is what rejects
  // stray text.
  bool Number() {
    std::size_t start = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    while (at_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[at_])) || s_[at_] == '.' ||
                               s_[at_] == 'e' || s_[at_] == 'E' || s_[at_] == '+' || s_[at_] == '-'))
      ++at_;
    return at_ > start;
  }
  bool Value() {
    Space();
    if (at_ >= s_.size()) return false;
    char c = s_[at_];
    if (c == '{') {
      ++at_;
      // The empty object is settled first because the loop insists on a member. For the same
      // reason a comma before the closing brace fails: String finds no quote there.
      if (Eat('}')) return true;
      do {
        if (!String() || !Eat(':') || !Value()) return false;
      } while (Eat(','));
      return Eat('}');
    }
    if (c == '[') {
      ++at_;
      if (Eat(']')) return true;
      do {
        if (!Value()) return false;
      } while (Eat(','));
      return Eat(']');
    }
    if (c == '"') return String();
    if (c == 't') return Word("true");
    if (c == 'f') return Word("false");
    if (c == 'n') return Word("null");
    return Number();
  }
  const std::string& s_;
  std::size_t at_ = 0;
};

// ---- the real plug-in ----

TEST(ProbeListing, ShowsLevelClassesAndMembersOfTheRealPlugin) {
  ProbeRun run = RunProbe({kPlugin});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string& out = run.out;
  EXPECT_TRUE(HasLine(out, "SDK level announced: 13")) << out;
  EXPECT_TRUE(HasLine(out, "Classes registered: 5")) << out;
  // The classes in the order they reached the host, each with superclass, size and flags.
  const char* const classLines[] = {
      "Class NSNotificationObserverTVK  [data size 16, flags 0x4 (console-safe)]",
      "Class NSNotificationTVK  [data size 16, flags 0x4 (console-safe)]",
      "Class NSDistributedNotificationCenterTVK Inherits NSNotificationCenterTVK  [data size 0, flags 0x308]",
      "Class NSNotificationCenterTVK  [data size 16, flags 0x4 (console-safe)]",
      "Class DRNotificationCenterTVK  [data size 16, flags 0x200]",
  };
  std::size_t last = 0;
  for (const char* line : classLines) {
    // The added line feed makes the match run to the end of the line, so extra text after the
    // flags would fail.
    std::size_t at = out.find(std::string(line) + '\n');
    ASSERT_NE(at, std::string::npos) << line << "\n" << out;
    // Since last starts at 0, the first class must not open the listing either; other lines come
    // before it.
    EXPECT_GT(at, last) << line << " is out of order";
    last = at;
  }
  // One member of each kind, as its declaration with its flags.
  for (const char* line : {
           "  Property Handle As Integer  [flags 0x6 (console-safe | 0x2); get standard, set standard, offset 0]",
           "  Event GotNotification(notification as NSNotificationTVK)",
           "  Const NSNotificationSuspensionBehaviorHold = 3",
       })
    EXPECT_TRUE(HasLine(out, line)) << line << "\n" << out;
  // Only the start of these lines is fixed; the line feed put in front ties the match to the
  // beginning of a line.
  for (const char* start : {"  Method _exception as NSExceptionTVK  [flags 0x84 (console-safe | 0x80); ",
                            "  Shared Method defaultCenter as NSDistributedNotificationCenterTVK  [flags 0x308; ",
                            "  Property Name As String  [flags 0x6 (console-safe | 0x2); get "})
    EXPECT_NE(out.find(std::string("\n") + start), std::string::npos) << start << "\n" << out;
  EXPECT_TRUE(HasLine(out, "Diagnostics: 0 lines")) << out;
}

struct HostCase {
  std::vector<std::string> options;
  std::vector<std::string> lines;  // each must be a line of the listing
};

TEST(ProbeListing, HostOptionsReachThePlugin) {
  // Each row pairs options with what they change. Version 2012.5 lowers the announced level from
  // 13 to 10, and 2019 gives the distributed center flags 0x4 instead of 0x308. Without
  // PluginRegisterClass the level is still announced, but no class arrives.
  const HostCase cases[] = {
      {{"--debug"},
       {"Diagnostics: 1 line", "  Loading NSNotification in Xojo 2021.020000 and plugin SDK version 13..."}},
      {{"--debug", "--runtime"}, {"Host: Xojo 2021.02, built application, TVKDEBUG=1", "Diagnostics: 0 lines"}},
      {{"--debug", "--host-version", "2012.5"},
       {"SDK level announced: 10", "  Loading NSNotification in Xojo 2012.500000 and plugin SDK version 10..."}},
      {{"--host-version", "2019"},
       {"Class NSDistributedNotificationCenterTVK Inherits NSNotificationCenterTVK  [data size 0, flags 0x4 "
        "(console-safe)]"}},
      {{"--missing", "RegisterPluginVersion"}, {"SDK level announced: none", "Classes registered: 5"}},
      {{"--missing", "PluginRegisterClass"}, {"SDK level announced: 13", "Classes registered: 0"}},
      {{"--null-resolver"}, {"SDK level announced: none", "Entry points resolved: none", "Classes registered: 0"}},
  };
  for (const HostCase& c : cases) {
    std::vector<std::string> arguments = c.options;
    arguments.push_back(kPlugin);
    SCOPED_TRACE(c.options.front() + (c.options.size() > 1 ? " " + c.options[1] : ""));
    ProbeRun run = RunProbe(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const auto& line : c.lines) EXPECT_TRUE(HasLine(run.out, line)) << line << "\n" << run.out;
  }
}

TEST(ProbeJson, PrintsOneWellFormedObject) {
  struct JsonCase {
    std::string file;
    int status;
    std::string outcome;
  };
  // A load that fails must still print a whole JSON object on standard output, besides setting its
  // exit status.
  const JsonCase cases[] = {{kPlugin, 0, "\"outcome\": \"loaded\""},
                            {NSN_NO_ENTRY_FIXTURE, 5, "\"outcome\": \"no-entry-point\""},
                            {NSN_CRASH_FIXTURE, 7, "\"outcome\": \"crashed\""}};
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.file);
    ProbeRun run = RunProbe({"--json", "--debug", c.file});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(JsonChecker(run.out).Valid()) << run.out;
    EXPECT_NE(run.out.find(c.outcome), std::string::npos) << run.out;
  }
  // The checker judges form only, so the values are looked up as text in one more run.
  ProbeRun run = RunProbe({"--json", "--debug", kPlugin});
  EXPECT_NE(run.out.find("\"announcedLevel\": 13,"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"Loading NSNotification in Xojo 2021.020000 and plugin SDK version 13...\""),
            std::string::npos)
      << run.out;
}

// ---- files that do not load ----

struct FailureCase {
  const char* what;
  std::string file;
  std::vector<std::string> options;
  int status;
  std::string says;       // in the one line on standard error
  std::string lineBefore; // a line the plug-in wrote before the load went wrong ("" for none)
};

TEST(ProbeFailures, EachWayALoadFailsHasOneLineAndItsOwnStatus) {
  // Must live until the last run, as its destructor deletes the files that the cases point to.
  ScratchDir scratch;
#if defined(_WIN32)
  const char* const suffix = ".dll";
  const std::string crash = "crashed while loading: exception 0xC0000005 (EXCEPTION_ACCESS_VIOLATION)";
#else
  const char* const suffix = ".so";
  const std::string crash = "crashed while loading: signal 11 (SIGSEGV)";
#endif
  const std::string text = scratch.File(std::string("notes") + suffix, "These are notes, not a plug-in.\n");
  // Differs from the working plug-in in the machine field alone, so that field is what the probe
  // has to report.
  const std::string foreign = scratch.File(std::string("foreign") + suffix, ForAnotherArchitecture(ReadFile(kPlugin)));
  // Statuses 3 to 8 each belong to one kind of failure. The hang case shortens the probe's
  // time-out to 1 s, well inside kRunLimit.
  const FailureCase cases[] = {
      {"missing file", scratch.Absent(std::string("absent") + suffix), {}, 3, "not found", ""},
      {"text file", text, {}, 4, "not a loadable library", ""},
      {"no entry point", NSN_NO_ENTRY_FIXTURE, {}, 5, "no REALPluginMain export", ""},
      {"other architecture", foreign, {}, 6, "built for another architecture", ""},
      {"crash", NSN_CRASH_FIXTURE, {}, 7, crash, "fixture: about to crash"},
      {"hang", NSN_HANG_FIXTURE, {"--timeout", "1"}, 8, "timed out while loading (still running after 1 s; stopped)",
       "fixture: about to hang"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> arguments = c.options;
    arguments.push_back(c.file);
    ProbeRun run = RunProbe(arguments);
    EXPECT_EQ(run.status, c.status) << run.err;
    std::vector<std::string> lines = Lines(run.err);
    // Stops the test on any other count, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << run.err;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // line begins with this prefix.
    EXPECT_EQ(lines[0].rfind("plugin-probe: " + c.file + ": ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    // What the plug-in wrote before the crash or hang must still reach the listing, indented by
    // two blanks.
    if (!c.lineBefore.empty()) {
      EXPECT_TRUE(HasLine(run.out, "  " + c.lineBefore)) << run.out;
    }
  }
}

TEST(ProbeUsage, BadCommandLinesAreUsageErrors) {
  // In order: no file, an unknown option, an unknown entry point, a zero time-out, a version that
  // is no number, and two files.
  const std::vector<std::string> cases[] = {
      {},
      {"--bogus", kPlugin},
      {"--missing", "NoSuchEntryPoint", kPlugin},
      {"--timeout", "0", kPlugin},
      {"--host-version", "new", kPlugin},
      {kPlugin, kPlugin},
  };
  for (const auto& arguments : cases) {
    // front must not be called on an empty list, so the first case gets a label of its own.
    SCOPED_TRACE(arguments.empty() ? std::string("(nothing)") : arguments.front());
    ProbeRun run = RunProbe(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("plugin-probe: ", 0), 0u) << run.err;
  }
  ProbeRun help = RunProbe({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(HasLine(help.out, "  8  the load timed out; the loading process was stopped")) << help.out;
}

}  // namespace
