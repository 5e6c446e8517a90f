/*
 * Turns the command line into a ProbeOptions and turns a ProbeOptions back into a command line for
 * the loading child. The two directions have to agree: what ChildArguments emits is read by the
 * same ParseOptions in the child, so an option that affects the load needs a branch in one and an
 * entry in the other. Parsing goes left to right and stops at the first fault, leaving whatever
 * was already stored in the options.
 */
#include "probe_options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "refhost/refhost.h"

namespace probe {
namespace {

// A whole argument as a finite number, or false.
bool ParseNumber(const std::string& text, double& value) {
  // strtod reports no error for empty text, so it is refused here.
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // The end pointer must have reached the terminator, so "10s" fails at the s. The finite check
  // refuses "nan", "inf" and overflow such as "1e999".
  return end != nullptr && *end == '\0' && std::isfinite(value);
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& arguments, ProbeOptions& o, std::string* error) {
  // Writes through error without a null check, so callers must pass a string.
  auto fail = [&](const std::string& why) {
    *error = why;
    return false;
  };
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // Takes the next argument whatever it looks like, even one starting with a dash, and advances
    // i so the loop does not read it again. The reference a still names the option itself.
    auto value = [&](std::string& into) {
      if (i + 1 >= arguments.size()) return false;
      into = arguments[++i];
      return true;
    };
    // A lone dash and an empty argument count as file names, as does everything after "--".
    if (optionsEnded || a.empty() || a[0] != '-' || a == "-") {
      if (!o.pluginPath.empty()) return fail("more than one plug-in file given: " + o.pluginPath + ", " + a);
      o.pluginPath = a;
    } else if (a == "--") {
      optionsEnded = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--runtime") {
      o.runtime = true;
    } else if (a == "--debug") {
      o.debug = true;
    } else if (a == "--null-resolver") {
      o.nullResolver = true;
    } else if (a == "--child") {
      o.child = true;
    } else if (a == "--host-version") {
      if (!value(o.hostVersionText)) return fail("--host-version needs a version, such as 2021.02");
      if (!ParseNumber(o.hostVersionText, o.hostVersion))
        return fail("--host-version wants a number, such as 2021.02, not \"" + o.hostVersionText + "\"");
    } else if (a == "--timeout") {
      std::string text;
      if (!value(text)) return fail("--timeout needs a number of seconds");
      // ParseNumber has already refused NaN, which would slip through both comparisons.
      if (!ParseNumber(text, o.timeoutSeconds) || o.timeoutSeconds <= 0 || o.timeoutSeconds > 86400)
        return fail("--timeout wants seconds above 0 (at most a day), not \"" + text + "\"");
    } else if (a == "--missing") {
      std::string name;
      if (!value(name)) return fail("--missing needs an entry-point name");
      const auto& known = refhost::entryPointNames();
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        std::string list;
        for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
        return fail("--missing: the host serves no entry point \"" + name + "\"; it serves " + list);
      }
      // A repeated name is kept once, at its first position.
      if (std::find(o.missing.begin(), o.missing.end(), name) == o.missing.end()) o.missing.push_back(name);
    } else {
      return fail("unknown option " + a);
    }
  }
  // Help needs no plug-in file, but it is checked only after the loop, so a bad option beside it
  // still fails.
  if (o.help) return true;
  if (o.pluginPath.empty()) return fail("no plug-in file given");
  return true;
}

// The version travels as the text the user typed, so the child parses the identical characters and
// gets the identical number. The timeout and the JSON choice are not passed on.
std::vector<std::string> ChildArguments(const ProbeOptions& o) {
  std::vector<std::string> args = {"--child", "--host-version", o.hostVersionText};
  if (o.runtime) args.push_back("--runtime");
  if (o.debug) args.push_back("--debug");
  if (o.nullResolver) args.push_back("--null-resolver");
  for (const auto& name : o.missing) {
    args.push_back("--missing");
    args.push_back(name);
  }
  // Ends the options, so a path that begins with a dash is still read as the file.
  args.push_back("--");
  args.push_back(o.pluginPath);
  return args;
}

// The defaults and exit statuses are written out by hand and must be kept in step with
// ProbeOptions and ExitStatusFor. The --child option is accepted but not listed.
std::string HelpText() {
  return R"(Usage: plugin-probe [options] PLUGINFILE

Loads a Xojo plug-in into the reference host and prints what the host saw: the plug-in SDK
level the plug-in announced, the host entry points it asked for, every class it registered
(superclass, instance data size, flags, and each property, method, shared method, event and
constant as its Xojo declaration) and every diagnostic line it wrote.

The load runs in a separate process, so a plug-in that crashes or hangs while it loads is
reported instead of taking the probe down. On Windows that process runs under the debugger
interface, and the diagnostic lines are those a debugger receives from OutputDebugStringA; on
other systems they are the lines the plug-in writes to standard error.

Options:
  --json               print the same as one JSON object
  --host-version X     the version the host reports (default 2021.02)
  --runtime            act as a built application instead of the IDE
  --missing NAME       the host lacks this entry point (repeatable)
  --debug              load with TVKDEBUG=1 (without it, TVKDEBUG is removed for the load)
  --null-resolver      hand the plug-in a null resolver
  --timeout SECONDS    give up on a load that takes longer (default 10)
  --help               show this text

Exit status:
  0  the plug-in loaded (whatever it registered or wrote)
  1  the probe itself failed (it could not start or understand the loading process)
  2  usage error
  3  the plug-in file was not found
  4  the file is not a loadable library
  5  the library has no REALPluginMain export
  6  the library is built for another architecture
  7  the plug-in crashed while it loaded
  8  the load timed out; the loading process was stopped
)";
}

}  // namespace probe
