// The probe's command line: what the user asked for, and what the loading child is told.
#pragma once

#include <string>
#include <vector>

namespace probe {

struct ProbeOptions {
  std::string pluginPath;
  std::string hostVersionText = "2021.02";  // as the user wrote it, for the listing
  double hostVersion = 2021.02;
  bool runtime = false;
  std::vector<std::string> missing;  // entry points the host lacks, in the order given
  bool debug = false;
  bool nullResolver = false;
  double timeoutSeconds = 10;
  bool json = false;
  bool help = false;
  bool child = false;  // hidden: this process is the loading child
};

// Reads argv[1..]. Returns false with *error set for a usage fault (unknown option, missing or
// bad value, no plug-in file, an entry-point name the host does not serve).
bool ParseOptions(const std::vector<std::string>& arguments, ProbeOptions& options, std::string* error);

// The arguments that make a child load exactly what `options` describe.
std::vector<std::string> ChildArguments(const ProbeOptions& options);

// The --help text, exit statuses included.
std::string HelpText();

}  // namespace probe
