/*
 * Runs sound capture on demand. SetWatched stores a flag and posts a wakeup; Run sleeps on that
 * wakeup, rereads the flag, and starts or tears down one capture at a time.
 */
#include "sound.h"

#include "base/log.h"

namespace cmd::agent {

void Sound::SetWatched(bool watched) {
  // The flag is stored before the wakeup, so a put refused by the full queue loses nothing: the
  // pending one makes Run read the latest value.
  if (watched_.exchange(watched) != watched) changed_.TryPut({});
}

bool Sound::waitChange(const base::Scope& session) {
  bool alive = true;
  base::Select(base::Ended(session, [&] { alive = false; }), base::Recv(changed_, [](auto) {}));
  return alive;
}

void Sound::Run(const base::Scope& session) {
  bool announced = false;
  for (;;) {
    while (!watched_) {
      if (!waitChange(session)) return;
    }
    // A child scope lets one capture be cancelled while the session goes on.
    base::Scope run = session.Child();
    auto source = start_(run);
    if (!source) {
      base::Logf("audio no disponible: {}", source.error());
      run.Cancel();
      break;
    }
    if (!announced) base::LogLine("capturando audio del sistema");
    announced = true;
    bool ended = false;
    {
      base::Tasks sending;
      sending.Go([&] { send_(run, source->packets); });
      while (watched_ && !ended && !session.Done()) {
        base::Select(base::Ended(session), base::Recv(changed_, [](auto) {}),
                     base::Recv(source->errors, [&](std::optional<base::MaybeError> err) {
                       ended = true;
                       if (err && *err && !session.Done()) base::Logf("audio terminado: {}", **err);
                     }));
      }
      // Cancelled before the block closes, because the sending task borrows run and source by
      // reference.
      run.Cancel();
    }
    source->keep.reset();  // waits for the capture's own tasks
    if (ended) break;
    if (session.Done()) return;
  }
  // Off for the rest of the session: only its end is left to wait for.
  while (waitChange(session)) {
  }
}

}  // namespace cmd::agent
