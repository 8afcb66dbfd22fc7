#pragma once
// ScreenGate: who may open GET /screen, decided from the request alone: a request marked by
// the device network (its mesh mark) comes from another of the user's PCs and needs no
// token; any other needs a paired device's token, from "Authorization: Bearer <token>", or
// the "token" query item when the header carries none. A "machine" item names another PC,
// which only a paired device's request may ask for (the node then relays it).
//
//   auto decision = ScreenGate::admit(request, meshPeer, authenticate);
//
// What comes after (the PC's screen setting, the helper, the display) is the route's.
//
// Threading contract: pure; callable from any thread.

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace varnel::kit {

// The calling PC of a request that came through the device network.
struct ScreenMeshPeer {
  std::string id;
  std::string name;
};

struct ScreenGate {
  using Headers = std::map<std::string, std::string>;
  using MeshPeerOf = std::function<std::optional<ScreenMeshPeer>(const Headers&)>;
  using Authenticate = std::function<bool(const std::string& token)>;

  static constexpr const char* kNotPaired = "짝지은 기기만 화면을 볼 수 있어요";
  static constexpr const char* kNoChaining = "기기 네트워크 요청은 다른 기기로 잇지 않아요";
  static constexpr const char* kOff = "이 PC는 원격 화면을 꺼 두었어요";
  static constexpr const char* kNoHelper = "이 PC에는 화면 도우미(varnel-screen)가 없어요";
  static constexpr const char* kNoDisplay = "이 PC의 화면(X 디스플레이)에 닿지 못했어요";
  static constexpr const char* kNotJoined = "기기 네트워크에 들어가 있지 않아요";
  static constexpr const char* kLocalLabel = "이 노드에 붙은 화면";

  struct Decision {
    enum class Kind { Refuse, Relay, Serve } kind;
    int status = 0;            // Refuse
    std::string text;          // Refuse: the answer's text
    std::string machine;       // Relay: the other PC's id
    std::string label;         // Serve: the viewer's label in the log
  };

  // `meshPeer` may be empty (a node outside the device network marks nothing).
  static Decision admit(const Headers& headers, const std::map<std::string, std::string>& query,
                        const MeshPeerOf& meshPeer, const Authenticate& authenticate);
};

}  // namespace varnel::kit
