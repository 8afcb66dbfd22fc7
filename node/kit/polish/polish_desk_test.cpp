#include "node/kit/polish/polish_desk.h"

#include <gtest/gtest.h>

#include "base/async/blocking.h"
#include "base/testing/temp_folder.h"
#include "node/core/workspace/prompt_polish.h"
#include "node/kit/client/client_hub.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/session/test_hub.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using wire::ServerMessage;

// The polish desk over a real sessions hub with no agent; frames are collected instead of
// written to a socket.
TEST(PolishDesk, RequestsThatCannotRunAreAnsweredAtOnce) {
  test_support::TempFolder folder{"varnel-polish"};
  base::ManualClock clock;
  testing::TestHub sessions{clock, folder.path(), {{"HOME", (folder.path() / "home").string()}}};
  sessions.make();
  fs::create_directories(folder.path() / "work");
  ASSERT_EQ(base::blocking(sessions.executor,
                           sessions.hub->addWorkspace((folder.path() / "work").string(), std::nullopt)),
            std::nullopt);
  const base::Uuid session = base::blocking(
      sessions.executor, [&] { return sessions.hub->list().workspaces.at(0).sessions.at(0).id; });
  ClientHub clients;
  auto socket = std::make_shared<testing::RecordingSocket>();
  auto client = ClientConnection::create(socket, {.onThisPC = true}, clock);
  base::blocking(sessions.executor, [&] { clients.connect(client); });
  auto desk = PolishDesk::create(PolishDesk::Services{
      .executor = sessions.executor,
      .clock = clock,
      .log = platform::LogLines{},
      .sessions = *sessions.hub,
      .clients = clients,
      .spawner = *sessions.spawner,
      .pool = sessions.pool,
      .environment = sessions.environment(),
      .home = folder.path() / "home",
      .workFolder = folder.path() / "data" / "polish",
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
    for (const auto& [id, known] : clients.all())
      if (auto* state = clients.state(id)) state->close();
  });
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
