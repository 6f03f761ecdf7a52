/*
 * Turns data-channel messages into input events: both entry points decode through one handler with
 * one filter, so a move is judged stale across the two channels together.
 */
#include "stream/input.h"

#include <string_view>

namespace agent::stream {

bool moveFilter::accept(const protocol::Input& in) {
  if (in.Seq == 0) return true;
  std::lock_guard lock(mu_);
  if (in.Src == src_) {
    if (seq_ >= in.Seq) return false;
    seq_ = in.Seq;
    return true;
  }
  src_ = in.Src;
  seq_ = in.Seq;
  return true;
}

void inputHandler::onMessage(bool /*isText*/, std::span<const uint8_t> data) {
  handle(data, false);
}

void inputHandler::onMove(bool /*isText*/, std::span<const uint8_t> data) {
  handle(data, true);
}

void inputHandler::handle(std::span<const uint8_t> data, bool movesOnly) {
  if (!onInput_) return;
  protocol::Input in;
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (!base::json::Unmarshal(text, in)) return;
  // Non-moves never reach the filter and pass only from the reliable channel.
  if (in.T == "move" ? !filter_.accept(in) : movesOnly) return;
  onInput_(in);
}

}  // namespace agent::stream
