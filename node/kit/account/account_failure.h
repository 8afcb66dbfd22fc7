#pragma once
// AccountFailure: why a call of the hosted service gave no usable answer, with the Korean
// text the user is shown (`message()`).
//
//   AccountFailure::unexpected("서버가 바빠요").message()   // "서버가 바빠요"
//   AccountFailure{AccountFailure::Kind::Network}.message() // "인터넷에 연결하지 못했어요. …"
//
// Failures are values: nothing here logs; callers log and show `message()`.
//
// Thread safety: plain values; safe from any thread.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::kit {

struct AccountFailure {
  enum class Kind {
    Unexpected,   // an answer this node cannot use (with the service's own text, or none)
    SignIn,       // the sign-in has ended: the token or code was refused
    Pending,      // the account waits for an administrator's approval
    Suspended,    // an administrator suspended the account
    BadRequest,   // the service refused what this node sent
    Unavailable,  // the service is not answering for now
    Unsupported,  // the service does not offer this function (yet)
    Network,      // no answer at all
  };

  static constexpr std::string_view kUnexpected =
      "서비스가 알 수 없는 답을 보냈어요. 잠시 뒤에 다시 해 주세요.";
  static constexpr std::string_view kSignIn = "로그인이 끝났어요. 다시 로그인해 주세요.";
  static constexpr std::string_view kPending = "관리자가 가입을 승인하면 기기를 이을 수 있어요.";
  static constexpr std::string_view kSuspended = "관리자가 계정을 정지해서 기기를 이을 수 없어요.";
  static constexpr std::string_view kBadRequest =
      "이 기기 정보를 서비스가 받지 않았어요. Varnel Code를 업데이트한 뒤 다시 해 주세요.";
  static constexpr std::string_view kUnavailable =
      "서비스가 잠시 답하지 않아요. 잠시 뒤에 다시 해 주세요.";
  static constexpr std::string_view kUnsupported =
      "서비스가 아직 이 기능을 받지 않아요. 잠시 뒤에 다시 해 주세요.";
  static constexpr std::string_view kNetwork =
      "인터넷에 연결하지 못했어요. 연결을 확인하고 다시 해 주세요.";

  Kind kind = Kind::Unexpected;
  std::optional<std::string> text;  // only for Unexpected: the service's own message

  static AccountFailure unexpected(std::optional<std::string> text = std::nullopt) {
    return AccountFailure{Kind::Unexpected, std::move(text)};
  }

  // The Korean text for the user: the service's text for an Unexpected that has one.
  std::string message() const;
  // The case's name as the service spells its error codes ("signIn", "badRequest", …).
  std::string_view name() const;

  bool operator==(const AccountFailure&) const = default;
};

// "AccountFailure(signIn)", "AccountFailure(unexpected: …)": for logs and test output.
std::ostream& operator<<(std::ostream& out, const AccountFailure& failure);

}  // namespace varnel::kit
