// The system's sound follows the picture: it is captured and sent only while
// someone the user allowed watches, and the capture stops when nobody does.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/sync.h"
#include "stream/sample.h"

namespace cmd::agent {

// One running capture as the session uses it: its packets, its one outcome,
// and whatever keeps it running (released to stop it, after its scope is
// cancelled).
struct SoundSource {
  base::Queue<::agent::stream::OpusSample> packets;
  base::Queue<base::MaybeError> errors;
  std::shared_ptr<void> keep;
};

class Sound {
 public:
  // start begins a capture that ends with the scope it is given; send
  // hands its packets to the call until that scope ends or they run out.
  using StartFunc = std::function<base::Result<SoundSource>(const base::Scope&)>;
  using SendFunc =
      std::function<void(const base::Scope&, const base::Queue<::agent::stream::OpusSample>&)>;
  Sound(StartFunc start, SendFunc send) : start_(std::move(start)), send_(std::move(send)) {}

  // Whether someone the user allowed watches; may be called from any task.
  void SetWatched(bool watched);
  // Starts and stops the capture as watching comes and goes, until the
  // session ends. A capture that fails, or ends by itself, leaves the sound
  // off for the rest of the session.
  void Run(const base::Scope& session);

 private:
  // Waits until watching changes or the session ends; false on the end.
  bool waitChange(const base::Scope& session);

  StartFunc start_;
  SendFunc send_;
  std::atomic<bool> watched_ = false;
  base::Queue<base::Empty> changed_{1};  // one pending change stands for many
};

}  // namespace cmd::agent
