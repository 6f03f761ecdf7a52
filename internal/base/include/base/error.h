// Errors are values: a message, an optional wrapped cause and an optional
// numeric code (a Windows result, an errno, a WebSocket status) that callers
// can look for anywhere along the chain.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  // A new error with its own identity; compare with Is().
  explicit Error(std::string message);
  Error(std::string message, Error cause);
  // An error that carries a code of some domain ("hresult", "errno", ...).
  static Error WithCode(std::string message, std::string_view domain, int64_t code);

  const std::string& Message() const { return impl_->message; }
  // The wrapped error, if any.
  std::optional<Error> Cause() const;
  // The first code of the given domain along the chain.
  std::optional<int64_t> Code(std::string_view domain) const;

  // True when target is this error or any error it wraps (by identity).
  bool Is(const Error& target) const;

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
    std::string domain;
    int64_t code = 0;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// An error or none: what Go calls a nil error. Prints "<nil>" when empty.
using MaybeError = std::optional<Error>;

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

namespace detail {
template <class T>
const Error* firstError(const T& a) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) return &a;
  return nullptr;
}
}  // namespace detail

// Formats a message; the first Error among the arguments is printed by its
// message and becomes the wrapped cause, so it stays reachable to callers.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  const Error* cause = nullptr;
  ((cause = cause ? cause : detail::firstError(args)), ...);
  if (cause) return Error(std::move(msg), *cause);
  return Error(std::move(msg));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

template <>
struct fmt::formatter<base::MaybeError> : fmt::formatter<std::string_view> {
  auto format(const base::MaybeError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e->Message()) : "<nil>",
                                                    ctx);
  }
};
