#pragma once
// The Korean sentences the node's client handling answers with, kept in one place so tests
// assert them exactly. The connection exchange's own texts ("unauthorized", "error" for an
// unreadable frame) are wire::ConnectionText.
//
// Thread safety: constants.

#include <string_view>

namespace varnel::kit::ClientText {

// A share guest asking for what its share does not allow (also the /ws refusal of a guest
// asking for another PC).
inline constexpr std::string_view guestRefused = "공유받은 세션에서는 할 수 없어요";
// "permission.answer" that crossed the agent's hang-up or the time-out: the agent asks on its
// own screen now.
inline constexpr std::string_view answerTooLate = "이미 늦었어요. 에이전트가 터미널에서 다시 묻고 있어요.";
// "node.rename" with a name that is not 1 to 40 characters.
inline constexpr std::string_view badNodeName = "이름은 1~40자로 적어 주세요.";
// "node.rename" whose node.json could not be written; the cause follows.
inline constexpr std::string_view nodeNameNotSaved = "이름을 저장하지 못했어요: ";
// "screen.clipboard": the picture-only remote screen replaced the clipboard exchange.
inline constexpr std::string_view clipboardRetired =
    "이 PC는 이제 영상 원격 화면만 써요. 보는 쪽 Varnel Code를 업데이트해 주세요";
// "screen.permission" from a client that is not on this PC: only someone at this screen
// may grant it.
inline constexpr std::string_view screenPermissionHere = "원격 화면 권한은 그 Mac에서만 허락할 수 있어요";
// "screen.inputSource" while this PC's screen sharing is off.
inline constexpr std::string_view screenOff = "이 PC는 원격 화면을 꺼 두었어요";
// "screen.inputSource": no input-source helper program on this PC.
inline constexpr std::string_view inputSourceHelperMissing = "이 PC에는 입력 소스를 바꾸는 도우미가 없어요";

// "net.*" from a client that came through the device network (another PC, or a browser over
// the relay): only a screen attached to this PC itself changes its place in the network.
inline constexpr std::string_view netOnlyHere = "기기 네트워크 설정은 그 기기에 직접 붙은 화면에서만 바꿀 수 있어요";
// "shell.open" while the owner turned shells off (node setting allowShells).
inline constexpr std::string_view shellsOff =
    "이 PC는 셸 열기를 꺼 두었어요. 그 PC의 노드 설정에서 켤 수 있어요.";
// A memo change that could not be written to its file (the change stays in memory and
// the next change of the session writes the whole book again).
inline constexpr std::string_view memoNotSaved = "메모를 저장하지 못했어요. 다음에 메모를 바꿀 때 다시 저장할게요.";

}  // namespace varnel::kit::ClientText
