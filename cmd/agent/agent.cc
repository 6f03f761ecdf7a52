#include "agent.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>

#include "base/events.h"
#include "base/format.h"
#include "base/log.h"
#include "consent_window.h"
#include "platform.h"
#include "screen/screen.h"
#include "version.h"

namespace cmd::agent {

void setupLogging(const std::string& path) {
  if (path.empty()) return;
  std::string file = path;
  bool shared = false;
  if (path == "auto") {
    std::string dir = joinPath(tempDir(), "ZelfoSoporte");
    makePrivateDirs(dir);  // a failure shows when the file cannot be opened
    file = joinPath(dir, "soporte.log");
    shared = true;
  }
  auto fd = openLogFile(file, shared);
  if (!fd) {
    base::Logf("no se pudo abrir el registro {}: {}", file, fd.error());
    return;
  }
  base::LogToFd(*fd);
}

std::string resolveFFmpeg(const std::string& path) {
  if (!path.empty()) return path;
  auto exe = executablePath();
  if (!exe) return "";
  std::string beside = joinPath(dirName(*exe), kFFmpegFile);
  return pathExists(beside) ? beside : "";
}

std::string currentUser() {
  auto name = accountName();
  if (!name) return "";
  auto cut = name->find_last_of("\\/");
  return cut == std::string::npos ? *name : name->substr(cut + 1);
}

std::string computerName(const std::string& name) {
  if (!name.empty()) return name;
  auto host = hostName();
  return host ? *host : "desconocido";
}

Options makeOptions(const FlagValues& f) {
  Options opt;
  opt.server = f.server;
  opt.hostname = computerName(f.name);
  opt.user = currentUser();
  opt.ffmpeg = resolveFFmpeg(f.ffmpeg);
  opt.fps = f.fps;
  opt.maxWidth = f.maxwidth;
  // Saturate rather than overflow on absurd values; they pass on unchanged
  // in spirit (huge stays huge, negative stays negative).
  int64_t kbps = std::clamp<int64_t>(f.bitrate, INT64_MIN / 1000, INT64_MAX / 1000);
  opt.bitrate = kbps * 1000;
  opt.video = f.video;
  opt.input = f.input;
  opt.audio = f.audio;
  opt.accept = f.accept;
  opt.insecure = f.insecure;
  return opt;
}

void reconnectLoop(ProcessState& process, const Options& opt, const RunFunc& runSession,
                   base::Duration wait) {
  while (!process.scope.Done() && !process.stop) {
    base::MaybeError err = runSession(process, opt);
    if (!err || process.scope.Done() || process.stop) continue;
    base::Logf("conexión perdida ({}); reintento en 3s", *err);
    // Tools tell a lost server connection that a fault explains from one
    // that nothing does.
    base::Event("disconnected", {{"error", fmt::format("{}", *err)}});
    process.consent->SetStatus("Se ha perdido la conexión. Reintentando…");
    base::Sleep(process.scope, wait);
  }
}

void processWatcher(ProcessState& process) {
  bool terminated = false;
  base::Select(base::Ended(process.scope),
               base::Raised(process.consent->Terminated(), [&] { terminated = true; }));
  if (!terminated) return;
  process.stop = true;
  // A running session tells the server ("endSession") and then ends the
  // process itself; cancelling at once would cut that message off.
  process.scope.WaitFor(std::chrono::milliseconds(500));
  process.cancel();
}

namespace {

std::string programName(const std::string& argv0) {
  auto slash = argv0.find_last_of("/\\");
  return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

}  // namespace

int agentMain(const std::vector<std::string>& args) {
  // The interrupt subscription comes first: every thread started later
  // leaves the signals to it.
  ProcessState process;
  process.cancel = [s = process.scope] { s.Cancel(base::Error("señal de interrupción")); };
  auto interrupt = std::make_unique<InterruptSubscription>(process.cancel);

  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  // The help starts with the version.
  std::ostringstream help;
  auto parsed = parseFlags(programName(args.empty() ? "agent" : args[0]), rest, shippedSettings(),
                           help, std::cerr);
  if (!parsed.values) {
    if (parsed.exitStatus == 0) std::cout << versionLine() << "\n" << help.str() << std::flush;
    return parsed.exitStatus;
  }
  const FlagValues& f = *parsed.values;

  setupLogging(f.log);
  // Whoever reads a log can tell which build wrote it.
  base::LogLine(versionLine());
  ::agent::screen::EnableDPIAwareness();

  Options opt = makeOptions(f);

  AutoConsent unattended;
  process.consent = &unattended;
  std::unique_ptr<ConsentWindow> window;
  // Only a question on the screen can be answered by injected input.
  std::optional<GuardedConsent> guarded;
  if (opt.accept == "ask") {
    // Without the window nobody can be asked, and letting everyone in
    // instead would hand the screen to whoever has the code.
    auto w = openConsentWindow();
    if (!w) {
      base::Logf(
          "no se pudo abrir la ventana de soporte ({}); sin ella no se puede pedir "
          "permiso al usuario y el agente se detiene",
          w.error());
      return kNoWindowStatus;
    }
    window = std::move(*w);
    guarded.emplace(*window);
    process.consent = process.guard = &*guarded;
    process.budget = std::make_unique<QuestionBudget>();
  }
  process.consent->SetStatus("Conectando con el servidor de soporte…");

  base::Tasks tasks;
  tasks.Go([&] { processWatcher(process); });

  base::Logf("agente {} — conectando a {}", base::Quote(opt.hostname), opt.server);
  reconnectLoop(process, opt);

  base::LogLine("agente detenido");
  if (window) window->Close();
  // Closing answers the open questions No; their tasks call the back end, so
  // they end before the back ends below go.
  process.questions.Wait();
  interrupt.reset();
  process.scope.Cancel();
  tasks.Wait();
  return 0;
}

}  // namespace cmd::agent
