/*
 * Builds errors as immutable nodes behind a shared pointer: a null pointer means no error,
 * wrapping links a new node to its cause, and is() walks that chain comparing node addresses, so
 * equal texts do not make two errors match.
 */
#include "agent/lib/error.h"

namespace vlm {

struct Error::Rep {
  std::string message;
  Error cause;
};

Error::Error(std::string message) : rep_(std::make_shared<const Rep>(Rep{std::move(message), {}})) {}

Error Error::wrap(Error cause, std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), std::move(cause)}));
}

Error Error::sentinel(std::string message) { return Error(std::move(message)); }

const std::string& Error::message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

Error Error::cause() const { return rep_ ? rep_->cause : Error(); }

bool Error::is(const Error& target) const {
  // The loop never compares a null node, so matching against "no error" is answered here.
  if (!target) return !rep_;
  for (const Error* e = this; e->rep_; e = &e->rep_->cause) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

namespace errors {
const Error canceled = Error::sentinel("context canceled");
const Error deadlineExceeded = Error::sentinel("context deadline exceeded");
const Error timeout = Error::sentinel("i/o timeout");
}  // namespace errors

}  // namespace vlm
