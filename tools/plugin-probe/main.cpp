// plugin-probe: loads a Xojo plug-in into the reference host and prints what the host saw.
// The parent never loads the plug-in itself: it starts itself again as the loading child
// (hidden option --child), so that a plug-in that crashes or hangs costs a child, not the probe.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"
#include "probe_child.h"
#include "probe_options.h"
#include "probe_report.h"

namespace {

#if !defined(_WIN32)
// Lines of a stream, without their line ends.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}
#endif

// The diagnostic lines of a load that never finished, as far as they got out. On Windows they
// are the debugger output this process received as the child's debugger; elsewhere the child's
// standard error, where the child's signal handlers put what the host had captured.
std::vector<std::string> ChannelLines(const probe::ChildOutcome& child) {
#if defined(_WIN32)
  return child.debugLines;
#else
  return SplitLines(child.err);
#endif
}

void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Runs the load in a child and reports it; returns the exit status.
int Probe(const probe::ProbeOptions& o) {
  probe::ProbeReport report;
  report.file = o.pluginPath;
  report.host.version = o.hostVersionText;
  report.host.runtime = o.runtime;
  report.host.missing = o.missing;
  report.host.debug = o.debug;
  report.host.nullResolver = o.nullResolver;
  report.timeoutSeconds = o.timeoutSeconds;

  auto timeout = std::chrono::milliseconds(static_cast<long long>(o.timeoutSeconds * 1000.0 + 0.5));
  probe::ChildOutcome child = probe::RunSelfAsChild(probe::ChildArguments(o), timeout);
  switch (child.end) {
    case probe::ChildEnd::FailedToStart:
      std::fprintf(stderr, "plugin-probe: %s\n", child.startError.c_str());
      return probe::kExitProbeFailed;
    case probe::ChildEnd::TimedOut:
      report.outcome = probe::Outcome::TimedOut;
      report.diagnostics = ChannelLines(child);
      break;
    case probe::ChildEnd::Crashed:
      report.outcome = probe::Outcome::Crashed;
      report.crashCode = child.crashCode;
      report.diagnostics = ChannelLines(child);
      break;
    case probe::ChildEnd::Exited: {
      std::string error;
      if (child.exitCode != 0 || !probe::DecodeFromChild(child.out, report, &error)) {
        // Either the host failed (it says why on standard error) or the plug-in ended the
        // process itself, with exit() for instance, before the host could report anything.
        std::string why = child.exitCode != 0 ? "it ended with exit status " + std::to_string(child.exitCode) : error;
        std::fprintf(stderr, "plugin-probe: %s: the loading process failed (%s)\n", o.pluginPath.c_str(),
                     why.c_str());
        std::fwrite(child.err.data(), 1, child.err.size(), stderr);  // what it said about it, if anything
        return probe::kExitProbeFailed;
      }
#if defined(_WIN32)
      // The host's hook on OutputDebugStringA saw the same lines; a debugger's view is the one
      // users get, so that is the one reported.
      report.diagnostics = child.debugLines;
#endif
      break;
    }
  }

  if (o.json) {
    Print(probe::FormatJson(report));
  } else if (report.outcome == probe::Outcome::Loaded) {
    Print(probe::FormatListing(report));
  } else if (!report.diagnostics.empty()) {
    // What the plug-in managed to write before it crashed or hung is the best clue to why.
    Print("Diagnostics before the load ended: " + std::to_string(report.diagnostics.size()) + "\n");
    for (const auto& line : report.diagnostics) Print("  " + line + "\n");
  }
  std::fflush(stdout);
  if (report.outcome != probe::Outcome::Loaded)
    std::fprintf(stderr, "plugin-probe: %s\n", probe::FailureLine(report).c_str());
  return probe::ExitStatusFor(report.outcome);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  probe::ProbeOptions options;
  std::string error;
  if (!probe::ParseOptions(arguments, options, &error)) {
    std::fprintf(stderr, "plugin-probe: %s\nTry plugin-probe --help.\n", error.c_str());
    return probe::kExitUsage;
  }
  if (options.help) {
    Print(probe::HelpText());
    return probe::kExitLoaded;
  }
  if (options.child) return probe::RunLoadingChild(options);
  return Probe(options);
}
