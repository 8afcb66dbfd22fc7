#include "node/kit/polish/polish_desk.h"

#include <gtest/gtest.h>

#include "base/async/blocking.h"
#include "node/core/workspace/prompt_polish.h"
#include "node/kit/session/test_desk_ground.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using wire::ServerMessage;

// The polish desk over a real sessions hub with no agent; frames are collected instead of
// written to a socket.
TEST(PolishDesk, RequestsThatCannotRunAreAnsweredAtOnce) {
  const auto home = [](const fs::path& folder) {
    return testing::DeskGround::Environment{{"HOME", (folder / "home").string()}};
  };
  testing::DeskGround ground{"varnel-polish", home};
  testing::TestHub& sessions = ground.sessions;
  const base::Uuid session = ground.addWorkspace();
  const testing::DeskGround::Connected connected = ground.connect();
  const auto& socket = connected.socket;
  const auto& client = connected.client;
  auto desk = PolishDesk::create(PolishDesk::Services{
      .executor = sessions.executor,
      .clock = ground.clock,
      .log = platform::LogLines{},
      .sessions = *sessions.hub,
      .clients = ground.clients,
      .spawner = *sessions.spawner,
      .pool = sessions.pool,
      .environment = sessions.environment(),
      .home = ground.folder.path() / "home",
      .workFolder = ground.folder.path() / "data" / "polish",
      .judge = [](std::string_view original, std::string_view polished, std::string_view language) {
        return core::PromptPolish::accept(original, polished, language);
      }});
  struct Case {
    const char* request;
    base::Uuid session;
    std::string text;
    const char* failure;
  } cases[] = {
      {"no-workspace", base::Uuid::random(), "고쳐 줘", "failed"},
      {"blank", session, " \n ", "failed"},
      {"too-long", session, std::string(20001, 'a'), "failed"},
      {"agent-not-ready", session, "고쳐 줘", "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    base::blocking(sessions.executor, [&] { desk->polish(c.request, c.session, c.text, "ko", client); });
    std::optional<wire::WirePromptPolished> answer;
    for (const std::string& frame : socket->frames())
      if (auto decoded = ServerMessage::decode(frame); decoded.isOk())
        if (const auto* polished = decoded.value().as<ServerMessage::PromptPolished>())
          answer = polished->polished;
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->request, c.request);
    EXPECT_EQ(answer->failure, c.failure);
    EXPECT_EQ(answer->text, std::nullopt);
  }
  sessions.end([&] {
    desk.reset();
    ground.closeClients();
  });
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
