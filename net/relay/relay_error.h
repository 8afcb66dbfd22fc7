#pragma once
// RelayError: the error value of the relay and its channel. It carries a kind that callers
// compare against (to choose a close reason, to tell an expired certificate from a forged
// one) and the whole Korean text. Wrapping an error in a longer text keeps its kind, so a
// caller recognises "3번째 통행증: 인증서 기한이 지났어요" as an expired certificate.
//
//   return RelayError::wrap(RelayErrorKind::CertInvalid, "모양이 달라요");
//   //   "인증서가 올바르지 않아요: 모양이 달라요", kind CertInvalid
//   if (result.error().is(RelayErrorKind::CertExpired)) ...
//
// Thread safety: a plain value.

#include <string>
#include <string_view>

#include "base/result.h"

namespace varnel::net {

enum class RelayErrorKind {
  Other,             // no kind of its own: frames, files, JSON
  BadHello,          // "첫 인사가 올바르지 않아요"
  Undecryptable,     // "암호문이 풀리지 않아요"
  TooLarge,          // "메시지가 너무 커요"
  CounterExhausted,  // "채널의 암호 카운터가 다 찼어요": the channel must end
  CertInvalid,       // "인증서가 올바르지 않아요"
  CertExpired,       // "인증서 기한이 지났어요"
  OtherAccount,      // "다른 계정의 브라우저예요"
  OtherPC,           // "다른 PC의 통행증이에요"
  FileMissing,       // a key or certificate file that does not exist
};

// The kind's own text; empty for Other and FileMissing.
std::string_view relayErrorKindText(RelayErrorKind kind);

class RelayError {
 public:
  // The kind with its own text alone.
  static RelayError of(RelayErrorKind kind);
  // "<the kind's text>: <detail>".
  static RelayError wrap(RelayErrorKind kind, std::string_view detail);
  // "<the kind's text><suffix>", for formats such as "%w (%d바이트까지)".
  static RelayError extend(RelayErrorKind kind, std::string_view suffix);
  // A text of no special kind.
  static RelayError other(std::string text);
  // A text of its own under a kind (FileMissing carries the read error's text).
  static RelayError withText(RelayErrorKind kind, std::string text);
  // "<prefix><inner's text>", keeping the inner kind.
  static RelayError prefixed(std::string_view prefix, const RelayError& inner);

  RelayErrorKind kind() const { return kind_; }
  bool is(RelayErrorKind kind) const { return kind_ == kind; }
  const std::string& text() const { return text_; }
  bool operator==(const RelayError&) const = default;

 private:
  RelayError(RelayErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  RelayErrorKind kind_;
  std::string text_;
};

template <class T>
using RelayResult = base::Result<T, RelayError>;

}  // namespace varnel::net
