/*
 * Picks support codes and makes room for them in a map that holds present agents' codes along with
 * those waiting for an agent to return. Reserve applies the per-address limit, then the table's,
 * evicting an away entry where it can, and only then draws a code. It does not store that code:
 * until Hold adds it, another Reserve could draw the same one, so both belong under one hold of
 * the caller's lock.
 */
#include "codes.h"

#include <algorithm>

namespace signalserver {

namespace {

// Nine digits, the first not 0: enough that guessing one, within the
// budgets of wrong codes, takes far longer than codes live
// (docs/server-limits.md).
constexpr int64_t kCodeFirst = 100000000;
constexpr int64_t kCodeSpace = 900000000;

}  // namespace

CodeTable::CodeTable(const Limits& lim, std::string firstCode,
                     std::function<void(const std::string&)> release)
    : lim_(lim), firstCode_(std::move(firstCode)), release_(std::move(release)) {}

CodeEntry* CodeTable::Find(const std::string& code) {
  auto it = codes_.find(code);
  return it == codes_.end() ? nullptr : &it->second;
}

std::string CodeTable::Returning(const std::string& key, const std::string& address) const {
  for (const auto& [c, e] : codes_) {
    if (!e.agent && e.key == key && e.address == address && !e.fingerprints.empty()) return c;
  }
  return "";
}

size_t CodeTable::maxCodes() const {
  return lim_.maxCodes == 0 ? kCodeSpace : std::min<size_t>(lim_.maxCodes, kCodeSpace);
}

std::optional<std::string> CodeTable::newCode() {
  if (!firstCode_.empty() && !firstCodeUsed_) {
    // Spent even when the code turns out to be taken, so it is offered at most once.
    firstCodeUsed_ = true;
    if (!codes_.count(firstCode_)) return firstCode_;
  }
  // With half of all codes taken, 32 draws in a row fail about once in 2^32.
  for (int i = 0; i < 32; i++) {
    std::string c = std::to_string(kCodeFirst + rng_() % kCodeSpace);
    if (!codes_.count(c)) return c;
  }
  // Crowded: one walk over all codes from a random point.
  uint64_t start = rng_() % kCodeSpace;
  for (int64_t i = 0; i < kCodeSpace; i++) {
    // The modulo wraps the walk: from start 899999999, i = 1 gives 100000000.
    std::string c = std::to_string(kCodeFirst + (start + i) % kCodeSpace);
    if (!codes_.count(c)) return c;
  }
  return std::nullopt;
}

bool CodeTable::evict(const std::string* address) {
  auto oldest = codes_.end();
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    // A present agent's code is never evicted; a null address admits entries of any address.
    if (it->second.agent || (address && it->second.address != *address)) continue;
    if (oldest == codes_.end() || it->second.goneAt < oldest->second.goneAt) oldest = it;
  }
  if (oldest == codes_.end()) return false;
  release_(std::string(oldest->first));  // a copy: release erases the entry
  return true;
}

Reservation CodeTable::Reserve(const std::string& address) {
  auto none = [] {
    return Reservation{"", protocol::ServerError{std::string(protocol::errors::kNoCodes),
                                                 "no quedan códigos de soporte libres"}};
  };
  size_t mine = 0;
  for (const auto& [c, e] : codes_) mine += e.address == address;
  if (lim_.codesPerAddress && mine >= lim_.codesPerAddress && !evict(&address)) {
    return {"", protocol::ServerError{std::string(protocol::errors::kTooManyAgents),
                                      "demasiados equipos conectados desde esta dirección"}};
  }
  // An eviction just above has already shrunk the table, so a full one passes here without losing
  // a second code.
  if (codes_.size() >= maxCodes() && !evict(nullptr)) return none();
  auto code = newCode();
  if (!code) return none();
  return {*code, std::nullopt};
}

}  // namespace signalserver
