// What the end-to-end tests against headless Chromium share: the browser
// behind driver.mjs, H.264 test streams made with Debian's ffmpeg, and a
// polling wait. Header-only, for test programs.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "rtc/codecs.h"

#ifndef RTC_E2E_DIR
#error RTC_E2E_DIR must name the folder of driver.mjs
#endif

namespace rtc::e2e {

using json = nlohmann::json;

// Headless Chromium with the answering page loaded; one JSON command per
// line to driver.mjs, one JSON reply back.
class Browser {
 public:
  Browser() = default;
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Starts Chromium with a page of this folder loaded.
  bool Start(const std::string& page = "page.html") {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::string dir = RTC_E2E_DIR;
      execlp("node", "node", (dir + "/driver.mjs").c_str(), page.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    auto r = readLine();
    return r.contains("ready");
  }
  ~Browser() {
    using namespace std::chrono_literals;
    if (to_) {
      fputs("{\"cmd\":\"quit\"}\n", to_);
      fclose(to_);
    }
    if (from_) fclose(from_);
    if (pid_ > 0) {
      int st;
      for (int i = 0; i < 100 && waitpid(pid_, &st, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(50ms);
      if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
    }
  }
  json Call(const json& cmd) {
    std::string line = cmd.dump() + "\n";
    fputs(line.c_str(), to_);
    fflush(to_);
    return readLine();
  }
  json Stats() { return Call({{"cmd", "stats"}})["stats"]; }
  // Calls a function of the page; its result, or null when it failed (the
  // reason then goes to standard error).
  json Fn(const std::string& fn, json args = json::array()) {
    auto r = Call({{"cmd", "call"}, {"fn", fn}, {"args", std::move(args)}});
    if (!r.contains("result")) {
      std::fprintf(stderr, "%s: %s\n", fn.c_str(), r.dump().c_str());
      return nullptr;
    }
    return r["result"];
  }

 private:
  json readLine() {
    std::string line;
    int c;
    while ((c = fgetc(from_)) != EOF && c != '\n') line.push_back(char(c));
    auto j = json::parse(line, nullptr, false);
    return j.is_discarded() ? json{{"error", "no reply: " + line}} : j;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// A baseline H.264 stream with access unit delimiters, made now by ffmpeg
// from the given lavfi source and extra encoder options, cut into access
// units (each starting at its delimiter, four-byte start codes). Empty when
// ffmpeg fails.
inline std::vector<Bytes> MakeH264(const std::filesystem::path& dir, const std::string& source,
                                   const std::string& encoderOptions = "") {
  auto file = dir / "stream.h264";
  std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i '" + source +
                    "' -t 4 -c:v libx264 -profile:v baseline -level 3.1 -pix_fmt yuv420p -g 30 "
                    "-bf 0 -x264-params aud=1 " +
                    encoderOptions + " -f h264 '" + file.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream f(file, std::ios::binary);
  Bytes all((std::istreambuf_iterator<char>(f)), {});
  std::vector<Bytes> units;
  for (auto nal : SplitAnnexB(all)) {
    if ((nal[0] & 0x1F) == 9 || units.empty()) units.emplace_back();
    const uint8_t sc[4] = {0, 0, 0, 1};
    units.back().insert(units.back().end(), sc, sc + 4);
    units.back().insert(units.back().end(), nal.begin(), nal.end());
  }
  return units;
}

inline bool IsIdr(const Bytes& au) {
  for (auto nal : SplitAnnexB(au))
    if ((nal[0] & 0x1F) == 5) return true;
  return false;
}

// Polls f every 200 ms until it holds or the limit passes.
template <class F>
bool Eventually(F f, std::chrono::seconds limit = std::chrono::seconds(15)) {
  using namespace std::chrono_literals;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return f();
}

}  // namespace rtc::e2e
