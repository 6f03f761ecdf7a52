/*
 * Turns a line of space-separated key=value words into a Scene and then puts that Scene on the
 * simulated desktop. ParseScene only fills in the value it returns: it stops with an error at the
 * first word it cannot accept, so a bad line changes nothing on the desktop. ApplyScene hands the
 * fields to the simulator's setters and paints last, once they are all in place.
 */
#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "winsim/winsim.h"

namespace winsim {

namespace {

bool parseOnOff(std::string_view v, bool& out) {
  if (v == "on")
    out = true;
  else if (v == "off")
    out = false;
  else
    return false;
  return true;
}

// The whole text must be a number: "12a", "" and values beyond 32 bits fail. out may already hold
// 12 after "12a", so use it only on success.
bool parseInt(std::string_view v, int32_t& out) {
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc{} && end == v.data() + v.size();
}

// "1920x1080,1280x1024": left to right from the origin, the first primary.
base::Result<std::vector<Display>> parseMonitors(std::string_view v) {
  std::vector<Display> out;
  int32_t x = 0;
  // The <= lets a trailing comma count. In "1920x1080," start becomes 10, equal to the size, and
  // one more round sees an empty piece and fails. Without a trailing comma, start ends at size + 1
  // and the loop stops.
  for (size_t start = 0; start <= v.size();) {
    size_t comma = std::min(v.find(',', start), v.size());
    std::string_view one = v.substr(start, comma - start);
    start = comma + 1;
    size_t cross = one.find('x');
    Display d;
    if (cross == std::string_view::npos || !parseInt(one.substr(0, cross), d.w) ||
        !parseInt(one.substr(cross + 1), d.h) || d.w <= 0 || d.h <= 0 || d.w > 16384 || d.h > 16384)
      return base::Fail(base::Errorf("monitor inválido {}", base::Quote(one)));
    d.name = "\\\\.\\DISPLAY" + std::to_string(out.size() + 1);
    d.x = x;
    d.primary = out.empty();
    x += d.w;
    out.push_back(std::move(d));
  }
  if (out.empty() || out.size() > 8) return base::Fail(base::Error("entre 1 y 8 monitores"));
  return out;
}

}  // namespace

base::Result<Scene> ParseScene(std::string_view text) {
  Scene s;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      i++;
      continue;
    }
    size_t end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(i, end - i);
    i = end;
    size_t eq = word.find('=');
    std::string_view key = word.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : word.substr(eq + 1);
    bool ok = eq != std::string_view::npos;
    // A word without '=' has ok false already and falls through to the error below.
    if (!ok) {
    } else if (key == "monitors") {
      auto ms = parseMonitors(v);
      if (!ms) return base::Fail(ms.error());
      // A repeated key replaces the earlier value, here as in the other branches.
      s.monitors = std::move(*ms);
    } else if (key == "animate") {
      ok = parseOnOff(v, s.animated);
    } else if (key == "stamp") {
      ok = parseOnOff(v, s.stamp);
    } else if (key == "busy") {
      ok = parseOnOff(v, s.busy);
    } else if (key == "keyboard") {
      ok = v == "us" || v == "es";
      s.spanishKeyboard = v == "es";
    } else if (key == "user") {
      ok = v == "stdin";
      s.userOnStdin = ok;
    } else if (key == "state") {
      ok = !v.empty();
      s.stateFile = std::string(v);
    } else if (key == "stats") {
      ok = !v.empty();
      s.statsFile = std::string(v);
    } else if (key == "keytimes") {
      ok = !v.empty();
      s.keyTimesFile = std::string(v);
    } else {
      ok = false;
    }
    if (!ok) return base::Fail(base::Errorf("ajuste desconocido {}", base::Quote(word)));
  }
  return s;
}

void ApplyScene(const Scene& scene) {
  // An empty list means that none was given and leaves the monitors as they are. The settings
  // below are applied even when the text did not mention them.
  if (!scene.monitors.empty()) SetMonitors(scene.monitors);
  SetAnimated(scene.animated);
  SetLatencyStamp(scene.stamp);
  SetBusy(scene.busy);
  SetSpanishKeyboard(scene.spanishKeyboard);
  WriteStateTo(scene.stateFile);
  WriteKeyTimesTo(scene.keyTimesFile);
  WriteStatsTo(scene.statsFile);
  // A run's desktop is on screen before the agent first looks at it, as a
  // real one is: its first read should not pay for composing it.
  PaintScreen();
}

}  // namespace winsim
