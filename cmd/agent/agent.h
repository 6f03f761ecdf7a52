// Start-up, the reconnection loop and shut-down of the agent process.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "session.h"

namespace cmd::agent {

// Sends log lines to the file the -log option names ("auto": soporte.log in
// the folder ZelfoSoporte of the temporary folder; empty: standard error).
void setupLogging(const std::string& path);
std::string resolveFFmpeg(const std::string& path);
std::string currentUser();
// The name the server is given for this computer: the -name option, else
// the host name, else "desconocido".
std::string computerName(const std::string& name);

// The options record from the command line (display name, account and
// ffmpeg path looked up here; the bitrate turned from kbit/s to bit/s).
Options makeOptions(const FlagValues& f);

// Runs sessions one after the other until the process scope ends or the
// stop flag is set; a session that ends with an error is retried after the
// wait (always 3 seconds in the agent).
using RunFunc = std::function<base::MaybeError(ProcessState&, Options)>;
void reconnectLoop(ProcessState& process, const Options& opt, const RunFunc& runSession = run,
                   base::Duration wait = std::chrono::seconds(3));

// Ends the process when the user ends the assistance.
void processWatcher(ProcessState& process);

// The exit status when the consent window cannot open: the agent lets
// nobody in rather than everybody.
inline constexpr int kNoWindowStatus = 1;

// The whole process: options, start-up, sessions, shut-down. Returns the
// exit status.
int agentMain(const std::vector<std::string>& args);

}  // namespace cmd::agent
