#include "server_limits.h"

#include <algorithm>
#include <cmath>

#include "wsock/wsock.h"

namespace signalserver {

void Bucket::refill(const Rate& r, Clock::time_point now) {
  if (tokens < 0 || r.every.count() <= 0) {
    tokens = r.burst;
  } else {
    tokens = std::min<double>(r.burst, tokens + std::chrono::duration<double>(now - at) /
                                                    std::chrono::duration<double>(r.every));
  }
  at = now;
}

int64_t Bucket::wait(const Rate& r, Clock::time_point now) {
  if (r.burst <= 0) return 0;
  refill(r, now);
  if (tokens >= 1) return 0;
  double s = (1 - tokens) * std::chrono::duration<double>(r.every).count();
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(s)));
}

void Bucket::take(const Rate& r, Clock::time_point now) {
  if (r.burst <= 0) return;
  refill(r, now);
  tokens = std::max(0.0, tokens - 1);
}

int64_t Budgets::wait(const std::string& key, Clock::time_point now) {
  auto it = byKey_.find(key);
  return it == byKey_.end() ? 0 : it->second.wait(rate_, now);
}

void Budgets::take(const std::string& key, Clock::time_point now) {
  if (rate_.burst <= 0) return;
  // Keys whose budget is whole again need no entry. When every entry is
  // still spent in part, a newcomer goes uncounted here rather than share a
  // budget with strangers, which would refuse it for their guesses; the
  // other table still counts it.
  if (byKey_.size() >= kKeys && !byKey_.count(key)) {
    for (auto& [k, b] : byKey_) b.refill(rate_, now);
    std::erase_if(byKey_, [&](const auto& kv) { return kv.second.full(rate_); });
    if (byKey_.size() >= kKeys) return;
  }
  byKey_[key].take(rate_, now);
}

std::string AddressKey(const std::string& remote) {
  return wsock::ClientKey(std::string_view(remote).substr(0, remote.rfind(':')));
}

std::string NetworkKey(const std::string& remote) {
  return wsock::ClientNetwork(std::string_view(remote).substr(0, remote.rfind(':')));
}

}  // namespace signalserver
