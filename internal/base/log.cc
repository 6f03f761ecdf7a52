/*
 * Sends log lines through one process-wide spdlog logger that fans out in two stages. The outer
 * stage feeds the inner one and the live captures; the inner one holds the current destination,
 * stderr at first. Redirecting replaces only the inner stage's sink, so captures keep receiving
 * lines across a switch. A capture stores bare messages, without the timestamp, for callers to
 * list, count or wait for.
 */
#include "base/log.h"

#include <unistd.h>

#include <condition_variable>
#include <memory>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace base {

namespace {

// Owns its descriptor: it is closed once the last reference goes, as when the next redirect
// replaces this sink.
class FdSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // One write per line so that lines of other writers to the same file
    // (O_APPEND) never interleave inside a line.
    const char* p = buf.data();
    size_t left = buf.size();
    // A short write goes on with the remaining bytes; zero or an error drops the rest of the line
    // unreported.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

std::unique_ptr<spdlog::formatter> lineFormat() {
  // A line feed alone ends a line on Windows too (spdlog would end it with
  // CR LF there).
  return std::make_unique<spdlog::pattern_formatter>("%Y/%m/%d %H:%M:%S %v",
                                                     spdlog::pattern_time_type::local, "\n");
}

std::shared_ptr<spdlog::sinks::sink> stderrSink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(lineFormat());
  return sink;
}

struct Logger {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> out =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::dist_sink_mt> all =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::unique_ptr<spdlog::logger> logger;

  Logger() {
    out->set_sinks({stderrSink()});
    all->add_sink(out);
    logger = std::make_unique<spdlog::logger>("soporte", all);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
  }
};

Logger& logger() {
  static Logger* l = new Logger();  // never destroyed: tasks may log during exit
  return *l;
}

}  // namespace

void LogLine(std::string_view message) {
  // The formatter adds the line feed itself. Just one is removed here: "a\n" logs as "a", while
  // "a\n\n" keeps one.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  logger().logger->log(spdlog::level::info, message);
}

void LogToStderr() {
  logger().out->set_sinks({stderrSink()});
}

void LogToFd(int fd) {
  auto sink = std::make_shared<FdSink>(fd);
  sink->set_formatter(lineFormat());
  logger().out->set_sinks({sink});
}

// base_sink calls sink_it_ with mutex_ held, so that mutex guards lines and pairs with cv; the
// readers below lock it themselves.
struct LogCapture::Impl : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;
  std::condition_variable cv;

  // Needs mutex_ held. Counts lines, not occurrences: a line holding text twice adds one, and
  // empty text matches each line.
  size_t countLocked(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.emplace_back(msg.payload.data(), msg.payload.size());
    cv.notify_all();
  }
  void flush_() override {}

  friend class LogCapture;
};

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) {
  logger().all->add_sink(impl_);
}

LogCapture::~LogCapture() {
  logger().all->remove_sink(impl_);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->lines;
}

size_t LogCapture::Count(std::string_view text) const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->countLocked(text);
}

bool LogCapture::WaitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex_);
  // The predicate is checked before sleeping, so a line captured earlier returns true at once;
  // false means the timeout passed without a match.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->countLocked(text) > 0; });
}

}  // namespace base
