#include "node/kit/memo/memo_editor.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/async/blocking.h"
#include "base/testing/eventually.h"
#include "node/kit/client/client_texts.h"
#include "node/kit/client/test_messages.h"
#include "node/kit/memo/memo_desk.h"
#include "node/kit/session/test_desk_ground.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using testing::noticeCode;
using wire::ServerMessage;
using wire::WireMemoAdd;

// The memo editor and the memo books in a temporary folder over a real sessions hub, on a
// manual clock; the books' hooks reach the editor as the node wires them (a changed book
// goes to the session's viewers, a failed write to the client that asked).
struct EditorFixture : testing::DeskGround {
  std::shared_ptr<MemoDesk> memos;
  std::shared_ptr<MemoEditor> editor;
  base::Uuid session;

  EditorFixture() : DeskGround("varnel-memo-editor") {
    memos = MemoDesk::create(
        sessions.executor, folder.path() / "data" / "memos", platform::LogLines{}, clock,
        MemoDesk::Hooks{.bookChanged =
                            [this](const base::Uuid& id, const MemoBook&) {
                              if (editor) editor->send(id, clients.viewers(id));
                            },
                        .countsChanged = [] {},
                        .writeFailed =
                            [this](const base::Uuid& id) {
                              if (editor) editor->writeFailed(id);
                            }});
    editor = MemoEditor::create(MemoEditor::Services{
        .executor = sessions.executor, .clock = clock, .sessions = *sessions.hub, .desk = *memos});
    session = addWorkspace();
  }
  ~EditorFixture() {
    sessions.end([&] {
      closeClients();
      editor.reset();
      memos.reset();
    });
  }

  // A signed-in client that shows memos and looks at the session; it is sent the book as
  // a client that focuses the session is.
  Connected viewer() {
    auto socket = std::make_shared<testing::RecordingSocket>();
    auto client = ClientConnection::create(socket, {.onThisPC = true}, clock);
    client->setDevice(Pairing::Device{.id = base::Uuid::random(),
                                      .name = "테스트",
                                      .tokenHash = std::string(64, '0'),
                                      .pairedAt = base::Date::fromSecondsSince1970(1'800'000'000)});
    client->setFeatures({"chatMemos"});
    client->setFocus(session);
    base::blocking(sessions.executor, [&] {
      clients.connect(client);
      editor->send(session, {client});
    });
    return {socket, client};
  }
  void add(const Connected& c, WireMemoAdd add, std::optional<base::Uuid> to = std::nullopt) {
    base::blocking(sessions.executor, editor->add(std::move(add), to.value_or(session), c.client));
  }
  std::vector<ServerMessage> of(const Connected& c, std::string_view type) {
    return testing::messagesOf(*c.socket, type);
  }
};

TEST(MemoEditor, AddingAnswersRepeatsBlanksAndMissingLines) {
  EditorFixture f;
  auto a = f.viewer();
  const auto text = [](std::string t) {
    return WireMemoAdd{WireMemoAdd::Text{.text = std::move(t), .segment = "m1"}};
  };
  f.add(a, text("고른 글"));
  ASSERT_TRUE(test_support::eventually([&] {
    auto memos = f.of(a, "memo");
    return memos.size() >= 2 && memos.back().as<ServerMessage::Memo>()->memo.pieces.size() == 1;
  }));
  f.add(a, text("고른 글"));  // the same pick again within 5 s: nothing new
  auto memos = f.of(a, "memo");
  ASSERT_EQ(memos.size(), 3u);
  EXPECT_EQ(memos[1].as<ServerMessage::Memo>()->memo, memos[2].as<ServerMessage::Memo>()->memo);
  EXPECT_EQ(memos[2].as<ServerMessage::Memo>()->memo.pieces.at(0).conversation,
            base::blocking(f.sessions.executor,
                           [&] { return f.sessions.hub->list().session(f.session)->claudeSessionID; }));

  f.add(a, text(" \n "));
  EXPECT_EQ(noticeCode(f.of(a, "notice").back()), "memo.linesMissing");
  // A segment the chat does not hold.
  f.add(a, WireMemoAdd{WireMemoAdd::Answer{.segment = "nowhere"}});
  ASSERT_EQ(f.of(a, "notice").size(), 2u);
  EXPECT_EQ(noticeCode(f.of(a, "notice").back()), "memo.linesMissing");
  f.add(a, WireMemoAdd{WireMemoAdd::Text{.text = std::string(65537, 'x'), .segment = "m2"}});
  EXPECT_EQ(noticeCode(f.of(a, "notice").back()), "memo.tooLong");
  // An empty note and a session that is not listed are ignored without a word: no memo, no
  // notice, no error.
  const auto answers = [&] { return f.of(a, "memo").size() + f.of(a, "notice").size() + f.of(a, "error").size(); };
  const std::size_t before = answers();
  f.add(a, WireMemoAdd{WireMemoAdd::Note{.text = "\n"}});
  f.add(a, WireMemoAdd{WireMemoAdd::Note{.text = "어디에도"}}, base::Uuid::random());
  EXPECT_EQ(answers(), before);
}

TEST(MemoEditor, AWriteThatFailsIsAnErrorToTheAskingClient) {
  EditorFixture f;
  auto a = f.viewer();
  // The memo folder cannot be made: a file holds its name.
  fs::create_directories(f.folder.path() / "data");
  std::ofstream(f.folder.path() / "data" / "memos") << "no folder";
  f.add(a, WireMemoAdd{WireMemoAdd::Note{.text = "잃으면 안 돼"}});
  ASSERT_TRUE(test_support::eventually([&] { return !f.of(a, "error").empty(); }));
  EXPECT_EQ(f.of(a, "error").back().as<ServerMessage::Error>()->message, ClientText::memoNotSaved);
  EXPECT_TRUE(base::blocking(f.sessions.executor, [&] { return f.memos->isUnsaved(f.session); }));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
