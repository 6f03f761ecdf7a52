/*
 * Builds errors as handles to immutable shared nodes, each of which may point to the node of its
 * cause; Code and Is walk that chain from the outermost node inward.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string message)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), nullptr, {}, 0})) {}

Error::Error(std::string message, Error cause)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), std::move(cause.impl_), {}, 0})) {
}

Error Error::WithCode(std::string message, std::string_view domain, int64_t code) {
  return Error(
      std::make_shared<const Impl>(Impl{std::move(message), nullptr, std::string(domain), code}));
}

std::optional<Error> Error::Cause() const {
  if (!impl_->cause) return std::nullopt;
  return Error(impl_->cause);
}

std::optional<int64_t> Error::Code(std::string_view domain) const {
  for (const Impl* p = impl_.get(); p; p = p->cause.get()) {
    // An error made without a code has an empty domain, so its code 0 must not count as a match.
    if (!p->domain.empty() && p->domain == domain) return p->code;
  }
  return std::nullopt;
}

bool Error::Is(const Error& target) const {
  for (const Impl* p = impl_.get(); p; p = p->cause.get()) {
    if (p == target.impl_.get()) return true;
  }
  return false;
}

}  // namespace base
