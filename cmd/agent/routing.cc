#include "routing.h"

#include "base/log.h"
#include "input/input.h"

namespace cmd::agent {

inputFunc inputHandler(const std::string& mode, std::function<screen::Rect()> area,
                       const std::atomic<bool>& controlled) {
  if (mode == "log") {
    return [](const protocol::Input& ev) {
      base::Logf("[input] {}", ::agent::input::Describe(ev));
    };
  }
  if (mode == "off") return [](const protocol::Input&) {};
  return [area = std::move(area), &controlled](const protocol::Input& ev) {
    // Nobody has been given control: such events are dropped unseen.
    if (!controlled) return;
    if (auto err = ::agent::input::Apply(ev, area())) base::Logf("input: {}", *err);
  };
}

}  // namespace cmd::agent
