// The agent's settings: the command line and the three build-time settings.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace cmd::agent {

struct Options {
  std::string server;
  std::string hostname;
  std::string user;
  int64_t fps = 30;
  std::string ffmpeg;
  int64_t maxWidth = 1920;
  int64_t bitrate = 0;  // bits per second; 0 is automatic
  std::string video;
  std::string input;
  bool audio = false;
  std::string accept;
  bool insecure = false;
};

// Fixed when the agent is built.
struct BuildSettings {
  std::string defaultServer;
  std::string defaultAudio;
  std::string defaultLog;
};
BuildSettings shippedSettings();

// The options as given on the command line, before start-up fills in the
// display name, the account and the ffmpeg path.
struct FlagValues {
  std::string server;
  std::string name;
  int64_t fps = 0;
  std::string ffmpeg;
  int64_t maxwidth = 0;
  int64_t bitrate = 0;  // kbit/s
  std::string video;
  std::string input;
  bool audio = false;
  std::string accept;
  std::string log;
  bool insecure = false;
};

// Parses the arguments after the program name. Returns the values, or the
// exit status when the process must end now: 0 after printing the list for
// -h/-help (to out), 2 after printing the error and the list (to err).
struct ParsedFlags {
  std::optional<FlagValues> values;
  int exitStatus = 0;
};
ParsedFlags parseFlags(const std::string& program, const std::vector<std::string>& args,
                       const BuildSettings& settings, std::ostream& out, std::ostream& err);

}  // namespace cmd::agent
