#include "base/events.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace base {

namespace {

struct Sink {
  std::mutex mu;
  std::optional<std::string> destination;  // none: not yet read from the environment
  std::FILE* file = nullptr;
  bool ownsFile = false;

  void openLocked() {
    if (ownsFile && file) std::fclose(file);
    file = nullptr;
    ownsFile = false;
    if (destination->empty()) return;
    if (*destination == "-") {
      file = stderr;
      return;
    }
    file = std::fopen(destination->c_str(), "ab");
    ownsFile = file != nullptr;
  }
};

Sink& sink() {
  static Sink* s = new Sink();  // never destroyed: tasks may report during exit
  return *s;
}

}  // namespace

void EventsTo(const std::string& destination) {
  auto& s = sink();
  std::lock_guard lock(s.mu);
  s.destination = destination;
  s.openLocked();
}

void Event(std::string_view name, const nlohmann::json& fields) {
  auto& s = sink();
  std::lock_guard lock(s.mu);
  if (!s.destination) {
    const char* env = std::getenv("SOPORTE_EVENTS");
    s.destination = env ? env : "";
    s.openLocked();
  }
  if (!s.file) return;
  nlohmann::json line = {{"event", std::string(name)}};
  if (fields.is_object()) line.update(fields);
  // One write of the whole line, so that other writers appending to the same
  // file or stream never split it.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), s.file);
  std::fflush(s.file);
}

}  // namespace base
