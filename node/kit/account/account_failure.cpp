/*
 * Turns a failure value into the Korean text for the user, a short code-like name and a log line
 * built on that name.
 */
#include "node/kit/account/account_failure.h"

#include <ostream>

namespace varnel::kit {

std::string AccountFailure::message() const {
  switch (kind) {
    case Kind::Unexpected:
      // `text` counts only for this kind; on another kind it is ignored here. A present but empty
      // text is returned as it is, not replaced by kUnexpected.
      return text ? *text : std::string(kUnexpected);
    case Kind::SignIn:
      return std::string(kSignIn);
    case Kind::Pending:
      return std::string(kPending);
    case Kind::Suspended:
      return std::string(kSuspended);
    case Kind::BadRequest:
      return std::string(kBadRequest);
    case Kind::Unavailable:
      return std::string(kUnavailable);
    case Kind::Unsupported:
      return std::string(kUnsupported);
    case Kind::Network:
      return std::string(kNetwork);
  }
  // Reached only when `kind` holds a value outside the enumerators. With no `default`, a compiler
  // that checks enum switches can still warn about a new Kind without a case.
  return std::string(kUnexpected);
}

std::string_view AccountFailure::name() const {
  switch (kind) {
    case Kind::Unexpected:
      return "unexpected";
    case Kind::SignIn:
      return "signIn";
    case Kind::Pending:
      return "pending";
    case Kind::Suspended:
      return "suspended";
    case Kind::BadRequest:
      return "badRequest";
    case Kind::Unavailable:
      return "unavailable";
    case Kind::Unsupported:
      return "unsupported";
    case Kind::Network:
      return "network";
  }
  return "unexpected";
}

std::ostream& operator<<(std::ostream& out, const AccountFailure& failure) {
  out << "AccountFailure(" << failure.name();
  // Prints the text whatever the kind is, unlike `message()`.
  if (failure.text) out << ": " << *failure.text;
  return out << ")";
}

}  // namespace varnel::kit
