/*
 * Builds the error texts: each factory joins a kind's fixed sentence, or the caller's own text,
 * with the kind that callers compare against.
 */
#include "net/relay/relay_error.h"

namespace varnel::net {

std::string_view relayErrorKindText(RelayErrorKind kind) {
  switch (kind) {
    case RelayErrorKind::BadHello:
      return "첫 인사가 올바르지 않아요";
    case RelayErrorKind::Undecryptable:
      return "암호문이 풀리지 않아요";
    case RelayErrorKind::TooLarge:
      return "메시지가 너무 커요";
    case RelayErrorKind::CounterExhausted:
      return "채널의 암호 카운터가 다 찼어요";
    case RelayErrorKind::CertInvalid:
      return "인증서가 올바르지 않아요";
    case RelayErrorKind::CertExpired:
      return "인증서 기한이 지났어요";
    case RelayErrorKind::OtherAccount:
      return "다른 계정의 브라우저예요";
    case RelayErrorKind::OtherPC:
      return "다른 PC의 통행증이에요";
    // Listed without a default label, so a compiler that checks enum switches can point out a kind
    // added later and not handled here.
    case RelayErrorKind::Other:
    case RelayErrorKind::FileMissing:
      break;
  }
  return {};
}

RelayError RelayError::of(RelayErrorKind kind) {
  return RelayError(kind, std::string(relayErrorKindText(kind)));
}

// The separator is added even when the kind has no text: Other with detail "x" gives ": x".
RelayError RelayError::wrap(RelayErrorKind kind, std::string_view detail) {
  std::string text(relayErrorKindText(kind));
  text += ": ";
  text += detail;
  return RelayError(kind, std::move(text));
}

RelayError RelayError::extend(RelayErrorKind kind, std::string_view suffix) {
  std::string text(relayErrorKindText(kind));
  text += suffix;
  return RelayError(kind, std::move(text));
}

RelayError RelayError::other(std::string text) {
  return RelayError(RelayErrorKind::Other, std::move(text));
}

RelayError RelayError::withText(RelayErrorKind kind, std::string text) {
  return RelayError(kind, std::move(text));
}

// Takes the inner text whole, so prefixes stack up with the outermost first while the innermost
// kind survives.
RelayError RelayError::prefixed(std::string_view prefix, const RelayError& inner) {
  std::string text(prefix);
  text += inner.text_;
  return RelayError(inner.kind_, std::move(text));
}

}  // namespace varnel::net
