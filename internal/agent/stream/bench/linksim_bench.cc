// A bottleneck link simulated in process, driving the real estimator and
// rate controller: a sender that follows the reported target (frames at 30
// fps through a pacer at pacingFor(target)), a drop-tail queue whose capacity
// follows a schedule, a one-way delay, random loss, and a receiver that
// sends transport-wide feedback every 75 ms. Time is simulated, so a run is
// deterministic and takes well under a second of real time per minute.
//
// Prints, per phase: link utilisation, median and 95th-percentile queuing
// delay, loss, mean target, and how long the sender took to settle after the
// capacity changed (the receive rate within 20 % of the capacity and the
// queuing delay under 100 ms, for 2 s in a row).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "stream/estimator.h"

namespace {

using namespace std::chrono_literals;
using agent::stream::estimator;
using agent::stream::pacingFor;
using agent::stream::runLengthChunk;
using agent::stream::statusVectorChunk;
using agent::stream::twccFeedback;
using base::Clock;
using base::Duration;

struct Phase {
  std::string name;
  Duration until;
  int64_t capacity;  // bits per second
};

struct Scenario {
  std::string name;
  std::vector<Phase> phases;
  double loss;  // random loss on the link
  Duration oneWay;
  Duration queueLimit;  // drop-tail queue, as time at the current capacity
};

struct Packet {
  uint16_t seq;
  int64_t size;
  Duration enqueued;
};

struct PhaseStats {
  int64_t capacityBits = 0;
  int64_t deliveredBits = 0;
  int64_t sent = 0;
  int64_t dropped = 0;
  std::vector<double> queueMs;
  double targetSum = 0;
  int64_t targetSamples = 0;
  double settleS = -1;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void run(const Scenario& sc) {
  const Duration tick = 100us;
  Clock::time_point t0 = Clock::time_point() + 1000s;
  Duration now{0};
  int64_t target = 3000000;
  estimator est(
      3000000, [&](int64_t t) { target = t; }, [&] { return t0 + now; });

  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> uni(0, 1);
  std::deque<int64_t> pacerQueue;  // packet sizes waiting in the pacer
  double pacerBudget = 0;
  std::deque<Packet> link;
  int64_t linkBytes = 0;
  double linkBudget = 0;
  std::deque<std::pair<Duration, uint16_t>> inFlight;  // arrival time, seq
  std::map<uint16_t, int64_t> arrivedUs;               // since the last feedback
  uint32_t nextSeq = 0;
  uint32_t reportFrom = 0;               // first sequence number not yet reported (unwrapped)
  std::map<uint32_t, int64_t> arrivals;  // unwrapped seq -> arrival µs
  std::deque<std::pair<Duration, twccFeedback>> feedbackInFlight;
  Duration nextFrame{0}, nextFeedback = 75ms;

  size_t phase = 0;
  std::vector<PhaseStats> stats(sc.phases.size());
  Duration phaseStart{0};
  std::deque<std::pair<Duration, int64_t>> recvWindow;  // for the settle test
  Duration stableSince{-1};
  double lastQueueMs = 0;

  Duration end = sc.phases.back().until;
  while (now < end) {
    if (now >= sc.phases[phase].until) {
      phase++;
      phaseStart = now;
      stableSince = Duration{-1};
    }
    const int64_t capacity = sc.phases[phase].capacity;
    PhaseStats& ps = stats[phase];
    ps.capacityBits += capacity * tick.count() / 1000000000;

    // Frames at 30 fps, each the target's share, cut into 1,200-byte packets.
    if (now >= nextFrame) {
      int64_t bytes = target / 30 / 8;
      for (; bytes > 0; bytes -= 1200) pacerQueue.push_back(std::min<int64_t>(bytes, 1200) + 40);
      nextFrame += Duration(1000000000 / 30);
    }
    // The pacer releases at eight times the target, with at most 40 ms of
    // budget saved up.
    double rate = static_cast<double>(pacingFor(target));
    pacerBudget = std::min(pacerBudget + rate * 1e-4, rate * 0.04);
    while (!pacerQueue.empty() && pacerBudget >= static_cast<double>(pacerQueue.front() * 8)) {
      int64_t size = pacerQueue.front();
      pacerQueue.pop_front();
      pacerBudget -= static_cast<double>(size * 8);
      uint16_t seq = static_cast<uint16_t>(nextSeq++);
      est.onSent(seq, size);
      ps.sent++;
      int64_t limit = static_cast<int64_t>(static_cast<double>(capacity) / 8 *
                                           std::chrono::duration<double>(sc.queueLimit).count());
      if (uni(rng) < sc.loss || linkBytes + size > limit) {
        ps.dropped++;
        continue;
      }
      link.push_back({seq, size, now});
      linkBytes += size;
    }
    // The bottleneck serves its queue at the current capacity.
    linkBudget += static_cast<double>(capacity) * 1e-4;
    if (link.empty()) linkBudget = std::min(linkBudget, static_cast<double>(capacity) * 1e-4);
    while (!link.empty() && linkBudget >= static_cast<double>(link.front().size * 8)) {
      Packet p = link.front();
      link.pop_front();
      linkBytes -= p.size;
      linkBudget -= static_cast<double>(p.size * 8);
      lastQueueMs = std::chrono::duration<double, std::milli>(now - p.enqueued).count();
      ps.queueMs.push_back(lastQueueMs);
      ps.deliveredBits += p.size * 8;
      inFlight.emplace_back(now + sc.oneWay, p.seq);
      recvWindow.emplace_back(now, p.size * 8);
    }
    while (!inFlight.empty() && inFlight.front().first <= now) {
      // Unwrap against the next expected report so the receiver can order.
      uint16_t seq = inFlight.front().second;
      uint32_t unwrapped =
          reportFrom + static_cast<uint16_t>(seq - static_cast<uint16_t>(reportFrom));
      arrivals[unwrapped] = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
      inFlight.pop_front();
    }
    // Feedback like a browser's: every 75 ms, everything since the last one.
    if (now >= nextFeedback && !arrivals.empty()) {
      uint32_t last = arrivals.rbegin()->first;
      twccFeedback fb;
      fb.baseSeq = static_cast<uint16_t>(reportFrom);
      fb.statusCount = static_cast<uint16_t>(last - reportFrom + 1);
      int64_t first = arrivals.begin()->second;
      fb.referenceTime = static_cast<uint32_t>(first / 64000) & 0xFFFFFF;
      int64_t t = static_cast<int64_t>(fb.referenceTime) * 64000;
      statusVectorChunk chunk;
      for (uint32_t s = reportFrom; s <= last; s++) {
        auto it = arrivals.find(s);
        if (it == arrivals.end()) {
          chunk.symbols.push_back(0);
          continue;
        }
        int64_t q = it->second / 250 * 250;  // the wire's 250 µs units
        int64_t delta = q - t;
        chunk.symbols.push_back(delta >= 0 && delta <= 255 * 250 ? 1 : 2);
        fb.deltas.push_back(delta);
        t = q;
      }
      fb.chunks.push_back(chunk);
      feedbackInFlight.emplace_back(now + sc.oneWay, fb);
      reportFrom = last + 1;
      arrivals.clear();
      nextFeedback += 75ms;
    } else if (now >= nextFeedback) {
      nextFeedback += 75ms;
    }
    while (!feedbackInFlight.empty() && feedbackInFlight.front().first <= now) {
      est.onFeedback(feedbackInFlight.front().second);
      feedbackInFlight.pop_front();
    }

    // Settling: the receive rate over 500 ms within 20 % of the capacity and
    // the queue under 100 ms, for 2 s in a row.
    while (!recvWindow.empty() && now - recvWindow.front().first > 500ms) recvWindow.pop_front();
    if (ps.settleS < 0 && now - phaseStart >= 500ms) {
      int64_t bits = 0;
      for (auto& [at, b] : recvWindow) bits += b;
      double recvRate = static_cast<double>(bits) / 0.5;
      bool ok = std::fabs(recvRate - static_cast<double>(capacity)) <=
                    0.2 * static_cast<double>(capacity) &&
                lastQueueMs < 100;
      if (!ok) {
        stableSince = Duration{-1};
      } else if (stableSince < Duration{0}) {
        stableSince = now;
      } else if (now - stableSince >= 2s) {
        ps.settleS = std::chrono::duration<double>(stableSince - phaseStart).count();
      }
    }
    ps.targetSum += static_cast<double>(target);
    ps.targetSamples++;
    now += tick;
  }

  std::printf("\n%s (one-way delay %lld ms, queue %lld ms, random loss %.0f %%)\n", sc.name.c_str(),
              static_cast<long long>(sc.oneWay / 1ms), static_cast<long long>(sc.queueLimit / 1ms),
              sc.loss * 100);
  std::printf("  %-22s %9s %8s %8s %8s %7s %10s %9s\n", "phase", "capacity", "util", "q50 ms",
              "q95 ms", "loss", "target", "settle s");
  for (size_t i = 0; i < sc.phases.size(); i++) {
    const PhaseStats& s = stats[i];
    char settle[16];
    if (s.settleS < 0) {
      std::snprintf(settle, sizeof settle, "%9s", "never");
    } else {
      std::snprintf(settle, sizeof settle, "%9.1f", s.settleS);
    }
    std::printf("  %-22s %7.2fM %7.1f%% %8.1f %8.1f %6.1f%% %9.2fM %s\n", sc.phases[i].name.c_str(),
                static_cast<double>(sc.phases[i].capacity) / 1e6,
                100.0 * static_cast<double>(s.deliveredBits) / static_cast<double>(s.capacityBits),
                percentile(s.queueMs, 0.5), percentile(s.queueMs, 0.95),
                s.sent ? 100.0 * static_cast<double>(s.dropped) / static_cast<double>(s.sent) : 0.0,
                s.targetSum / static_cast<double>(s.targetSamples) / 1e6, settle);
  }
}

}  // namespace

int main() {
  std::printf(
      "Estimator and rate controller on a simulated bottleneck (start and maximum "
      "target 3 Mbit/s).\n");
  run({"RFC 8867 5.1 variable capacity",
       {{"0-40 s, 1.0 Mbit/s", 40s, 1000000},
        {"40-60 s, 2.5 Mbit/s", 60s, 2500000},
        {"60-80 s, 0.6 Mbit/s", 80s, 600000},
        {"80-100 s, 1.0 Mbit/s", 100s, 1000000}},
       0.0,
       50ms,
       300ms});
  for (double loss : {0.05, 0.15}) {
    run({"Constant 2 Mbit/s with random loss",
         {{"0-60 s, 2.0 Mbit/s", 60s, 2000000}},
         loss,
         50ms,
         300ms});
  }
  return 0;
}
