// Remote input from the two data channels: decoding, and dropping pointer
// moves older than one already passed on.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "protocol/messages.h"

namespace agent::stream {

class moveFilter {
 public:
  // True when the event is to be passed on. Moves without a sequence number
  // always pass; a move no newer than the last accepted one of its source is
  // dropped; a move of another source starts that source over.
  bool accept(const protocol::Input& in);

 private:
  std::mutex mu_;
  uint32_t src_ = 0;
  uint32_t seq_ = 0;
};

// One handler for both channels: decodes each message and hands the event
// to onInput (when there is one), dropping stale moves and anything that is
// not an Input record. The lossy, unordered channel carries pointer moves
// only: a key or button event there could arrive late, twice out of order or
// never, and leave something pressed.
class inputHandler {
 public:
  explicit inputHandler(std::function<void(const protocol::Input&)> onInput)
      : onInput_(std::move(onInput)) {}
  // A message of the reliable "input" channel: every kind of event.
  void onMessage(bool isText, std::span<const uint8_t> data);
  // A message of "input-move": moves only.
  void onMove(bool isText, std::span<const uint8_t> data);

 private:
  void handle(std::span<const uint8_t> data, bool movesOnly);

  std::function<void(const protocol::Input&)> onInput_;
  moveFilter filter_;
};

}  // namespace agent::stream
