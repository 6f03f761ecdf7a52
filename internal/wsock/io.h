// The io thread of a connection or a server, and the promises that carry
// results from it to the caller's thread.
#pragma once

#include <future>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wsock {

namespace asio = boost::asio;

// An io_context with a thread of its own.
class IoThread {
 public:
  IoThread() : work_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~IoThread() { Halt(); }
  // Stops the thread; handlers not yet run are destroyed with the context.
  void Halt() {
    if (!thread_.joinable()) return;
    work_.reset();
    ctx_.stop();
    thread_.join();
  }
  asio::io_context& ctx() { return ctx_; }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

template <class T>
using Promise = std::shared_ptr<std::promise<T>>;

template <class T>
Promise<T> makePromise() {
  return std::make_shared<std::promise<T>>();
}

// Runs f on the io thread and waits for it.
template <class F>
void runOn(asio::io_context& ctx, F f) {
  auto p = makePromise<void>();
  auto fut = p->get_future();
  asio::post(ctx, [p, f = std::move(f)]() mutable {
    f();
    p->set_value();
  });
  fut.get();
}

// Accepts connections until the acceptor is closed, handing each to take.
// Any other failure (out of descriptors, say) would come back at once, for
// ever: it is tried again a little later rather than spun on.
template <class Take>
asio::awaitable<void> acceptEach(asio::ip::tcp::acceptor& acceptor, Take take) {
  for (;;) {
    boost::system::error_code ec;
    auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      take(std::move(sock));
      continue;
    }
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace wsock
