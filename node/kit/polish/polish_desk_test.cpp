#include "node/kit/polish/polish_desk.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/async/blocking.h"
#include "base/testing/eventually.h"
#include "node/core/workspace/prompt_polish.h"
#include "node/kit/session/test_desk_ground.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using wire::ServerMessage;

std::shared_ptr<PolishDesk> deskOn(testing::DeskGround& ground, PolishDesk::Judge judge) {
  testing::TestHub& sessions = ground.sessions;
  return PolishDesk::create(PolishDesk::Services{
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
      .judge = std::move(judge)});
}

// The answers the client was sent, in order.
std::vector<wire::WirePromptPolished> answersTo(const testing::RecordingSocket& socket) {
  std::vector<wire::WirePromptPolished> answers;
  for (const std::string& frame : socket.frames())
    if (auto decoded = ServerMessage::decode(frame); decoded.isOk())
      if (const auto* polished = decoded.value().as<ServerMessage::PromptPolished>())
        answers.push_back(polished->polished);
  return answers;
}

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
  auto desk = deskOn(ground, [](std::string_view original, std::string_view polished,
                               std::string_view language) {
    return core::PromptPolish::accept(original, polished, language);
  });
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
    const std::vector<wire::WirePromptPolished> answers = answersTo(*socket);
    ASSERT_FALSE(answers.empty());
    const std::optional<wire::WirePromptPolished> answer = answers.back();
    EXPECT_EQ(answer->request, c.request);
    EXPECT_EQ(answer->failure, c.failure);
    EXPECT_EQ(answer->text, std::nullopt);
  }
  sessions.end([&] {
    desk.reset();
    ground.closeClients();
  });
}

// A stand-in agent: answers the setup commands, ends at once as the interactive agent (so the
// hub's stop has nothing to wait for on the manual clock), and as the polish run records its
// start and end in "runs", holding until "release" exists.
constexpr char kPolishAgent[] = R"sh(#!/bin/sh
case "$1" in
  auth) echo '{"loggedIn": true, "email": "ann@example.com"}'; exit 0 ;;
  --version) echo "9.9.9 (Claude Code)"; exit 0 ;;
  -p) cat > /dev/null
      echo start >> "$(dirname "$0")/runs"
      while [ ! -e "$(dirname "$0")/release" ]; do sleep 0.02; done
      echo end >> "$(dirname "$0")/runs"
      echo '{"result":"<transcript>polished</transcript>"}'; exit 0 ;;
esac
exit 0
)sh";

// One client's burst of requests: its runs never overlap, the ones a newer request replaced
// before they ran never run, the newest is answered, and time spent waiting for the client's
// earlier run is not counted against the newest run's limit.
TEST(PolishDesk, AClientHasOneRunAtATimeAndItsNewestRequestWins) {
  testing::DeskGround ground{"varnel-polish", {}, [&](SessionHub::Services& services, const fs::path& folder) {
    const fs::path agent = folder / "agent" / "claude";
    fs::create_directories(agent.parent_path());
    std::ofstream(agent) << kPolishAgent;
    fs::permissions(agent, fs::perms::owner_all);
    services.claudePath = agent.string();
  }};
  const fs::path agents = ground.folder.path() / "agent";
  testing::TestHub& sessions = ground.sessions;
  base::blocking(sessions.executor, sessions.hub->checkSetup());
  ASSERT_EQ(base::blocking(sessions.executor, [&] { return sessions.hub->setup(); }),
            core::ClaudeSetup::Ready);
  const base::Uuid session = ground.addWorkspace();
  const testing::DeskGround::Connected connected = ground.connect();
  auto desk = deskOn(ground, [](std::string_view, std::string_view, std::string_view) { return true; });
  const auto runs = [&] {
    std::ostringstream text;
    text << std::ifstream(agents / "runs").rdbuf();
    return text.str();
  };
  const auto release = [&] { std::ofstream(agents / "release") << "x"; };
  const auto polish = [&](const char* request) {
    base::blocking(sessions.executor, [&] { desk->polish(request, session, "고쳐 줘", "ko", connected.client); });
  };

  polish("first");
  const bool firstStarted = test_support::eventually([&] { return runs() == "start\n"; });
  polish("second");
  polish("third");
  ground.clock.advance(std::chrono::seconds(30));  // the third waits all this time
  release();
  const bool answered = test_support::eventually([&] { return !answersTo(*connected.socket).empty(); });
  const std::string ran = runs();
  const std::vector<wire::WirePromptPolished> answers = answersTo(*connected.socket);
  sessions.end([&] {
    desk.reset();
    ground.closeClients();
  });

  EXPECT_TRUE(firstStarted) << runs();
  ASSERT_TRUE(answered);
  EXPECT_EQ(ran, "start\nend\nstart\nend\n") << "the first and the third, one after the other";
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].request, "third");
  EXPECT_EQ(answers[0].failure, std::nullopt);
  EXPECT_EQ(answers[0].text, std::optional<std::string>("polished"));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
