#pragma once
// The node's settings between the node and its clients:
//
//   WireNodeSettings        the settings as a client sees them ("nodeSettings"), with
//                           three read-only facts the node adds
//   WireNodeSettingsChange  a client's partial change ("node.settings.set"): an absent
//                           field leaves the setting alone; for the four text settings
//                           a JSON null asks for the default, kept as the empty text
//
//   auto change = decodeWire<WireNodeSettingsChange>(R"({"model":null})");
//   change.value().model == "";   // reset the model to its default
//
// Building the settings and applying a change (range, model and path checks) are
// the node core's; these records only carry them.
//
// Thread safety: plain values; safe to share read-only between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/coding.h"

namespace varnel::wire {

struct WireNodeSettings {
  std::optional<std::string> model{};               // default model of new sessions
  std::optional<std::string> permissionMode{};      // default permission mode
  std::optional<std::string> effort{};              // default effort level; none: automatic
  std::optional<std::string> claudePath{};          // chosen agent program; none: look for it
  bool allowShells = true;                          // absent or null reads as true
  bool allowScreen = true;                          // absent or null reads as true
  bool allowBypassPermissions = false;              // absent or null reads as false
  std::optional<std::string> resolvedClaudePath{};  // read-only: the program in use
  std::optional<std::int64_t> externalSessionHours{};
  std::optional<bool> pushNotifications{};
  std::optional<bool> pushDelayWhenActive{};
  std::optional<bool> autoApplyClaudeUpdates{};
  std::optional<bool> subagentsFollowSessionMode{};
  std::optional<bool> allowRemoteSessions{};
  std::optional<bool> handleSecureDesktop{};
  std::optional<bool> secureDesktopUpdate{};    // read-only
  std::optional<bool> secureDesktopChanging{};  // read-only

  bool operator==(const WireNodeSettings&) const = default;
};

struct WireNodeSettingsChange {
  // Text settings: none leaves the setting, the empty text resets it to its
  // default, any other text replaces it.
  std::optional<std::string> model{};
  std::optional<std::string> permissionMode{};
  std::optional<std::string> effort{};
  std::optional<std::string> claudePath{};
  std::optional<bool> allowShells{};
  std::optional<bool> allowScreen{};
  std::optional<bool> allowBypassPermissions{};
  std::optional<std::int64_t> externalSessionHours{};
  std::optional<bool> pushNotifications{};
  std::optional<bool> pushDelayWhenActive{};
  std::optional<bool> autoApplyClaudeUpdates{};
  std::optional<bool> subagentsFollowSessionMode{};
  std::optional<bool> allowRemoteSessions{};
  std::optional<bool> handleSecureDesktop{};

  // Every field none. A reset (the empty text) is a value, so not empty.
  bool isEmpty() const { return *this == WireNodeSettingsChange{}; }

  // Whether a change that reaches the node from another PC of the user may be
  // applied: it touches nothing but model, permissionMode, effort,
  // pushNotifications and pushDelayWhenActive. Any other field refuses the
  // change whole, with kOnlyOnThisPC.
  bool allowedFromOtherPC() const;
  static constexpr std::string_view kOnlyOnThisPC =
      "셸·원격 화면·권한 확인 건너뛰기 허용, claude 경로, 다른 곳에서 연 세션 보기, "
      "Claude Code 업데이트 자동 적용, 서브에이전트 권한 모드, 다른 PC가 세션을 열기, "
      "관리자 권한 창 원격 처리는 그 PC에서만 바꿀 수 있어요";

  bool operator==(const WireNodeSettingsChange&) const = default;
};

void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireNodeSettings&);
base::WireJSON wireEncode(const WireNodeSettings&, const base::CodingOptions&);
void wireDecode(const base::WireJSON&, const base::CodingOptions&, WireNodeSettingsChange&);
base::WireJSON wireEncode(const WireNodeSettingsChange&, const base::CodingOptions&);

}  // namespace varnel::wire
