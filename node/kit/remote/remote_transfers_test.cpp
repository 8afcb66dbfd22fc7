// Files moved with a session opened on another PC, over a real sessions hub and real peer
// links to a scripted node of the other PC behind a loopback stand-in of the local window:
// sends with and without a file card, the large-folder card, refusals, a resend after the
// link was rebuilt, and a task held until the files given at the open arrived.
#include "node/kit/remote/remote_desk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "base/async/serial_executor.h"
#include "base/async/spawn.h"
#include "base/testing/eventually.h"
#include "base/text/case_mapping.h"
#include "node/core/workspace/attachment_reference.h"
#include "node/kit/remote/remote_desk_testing.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::WireJSON;
using M = wire::ServerMessage;
using C = wire::ClientMessage;
using Decision = wire::ClientMessage::Decision;

// What the other PC's node announces: sessions from other PCs, and files and folders placed
// in them.
std::vector<std::string> receivingFeatures() {
  return {std::string(wire::WireFeature::remoteSessions), std::string(wire::WireFeature::attachments),
          std::string(wire::WireFeature::attachFolders), std::string(wire::WireFeature::remoteFiles)};
}

// A test plays three roles through this fixture: the agent calling the tools (send, fetch,
// openedChild), the user answering cards, and B, whose received messages are read with receivedOf
// and whose replies go out through report. State owned by the desk is read inside onDesk; what the
// desk hands to Grants is read under lock.
class RemoteTransfersTest : public testing::RemoteDeskTest {
 protected:
  RemoteTransfersTest() : RemoteDeskTest("varnel-rxfer", receivingFeatures()) {}
  // The grants, recorded under `lock`; no pull is made here.
  class Grants final : public RemoteDesk::Transfers {
   public:
    explicit Grants(RemoteTransfersTest& test) : test_(test) {}
    void grant(const std::string& transfer, const std::string& machine,
               const std::vector<std::string>& paths) override {
      // The desk makes this call while the test body reads grants from its own thread, so both
      // sides take the fixture's lock.
      std::lock_guard guard(test_.lock);
      // An empty path list is recorded like any other entry. The tests rely on that: a second
      // entry with no paths is how they recognise the end of a read grant.
      test_.grants.push_back({transfer, machine, paths});
    }
    // The job is dropped without being run, so a pull towards this PC never makes progress in
    // these tests.
    void runPull(std::function<void()>) override {}
    // Returning the string alternative of the variant stands for a refusal with its reason; the
    // shared_ptr alternative would be a working pull.
    std::variant<std::shared_ptr<core::AttachmentPull>, std::string> makePull(
        const wire::ClientMessage::AttachFromMachine&, core::AttachmentPull::Report) override {
      return std::string("this PC cannot copy files from other PCs.");
    }

   private:
    RemoteTransfersTest& test_;
  };
  void moreServices(RemoteDesk::Services& services) override {
    // B sees this PC under this id: the tests expect it as the machine to pull from, and report
    // names it again in the replies.
    selfMachine = "m0";
    services.transfers = std::make_shared<Grants>(*this);
    // Reading is limited to the temporary folder. The refusal of /etc/hostname depends on this
    // root, while files made under project and home can be sent.
    services.files = core::FileService({folder.path().string()}, core::FileService::kMaxReadBytes);
  }

  MCPServer::CallResult send(const std::string& arguments) {
    // The desk call is a coroutine; onDesk runs it and hands back its finished result, so a test
    // can compare the answer directly. The callback answers false for the whole call.
    return onDesk(desk->varnelSendFiles(args(arguments), caller, [] { return false; }));
  }
  MCPServer::CallResult fetch(const std::string& arguments) {
    return onDesk(desk->varnelFetchFiles(args(arguments), caller, [] { return false; }));
  }
  // A child whose session on B is open.
  std::string openedChild(std::string_view arguments = R"({"machine":"B","folder":"/home/b/app","task":"fix the build"})") {
    const std::string handle = field(open(arguments), "session");
    // The open waits for the user's card, so it has to be allowed here before a session on B can
    // come up.
    answerCard(true);
    const auto child = childOf(handle);
    // Both the session and its link are awaited, as a send made earlier would race with the
    // connection. This is EXPECT rather than ASSERT because gtest's ASSERT macros return without a
    // value and cannot be used in a function that returns a string.
    EXPECT_TRUE(test_support::eventually([&] { return onDesk([&] { return child->session.has_value() && child->link; }); }));
    return handle;
  }
  std::string file(const std::string& name, const std::string& text = "data") {
    const fs::path path = project / name;
    // The name may contain a subfolder, as in "big/x.bin", whose parent must exist before the
    // stream can create the file.
    fs::create_directories(path.parent_path());
    // The unnamed stream is closed at the end of this statement, so the content is on disk before
    // the path is returned. The default text is 4 bytes long, the size that tests using it report
    // back.
    std::ofstream(path) << text;
    return path.string();
  }
  // Builds the item B reports for a file that arrived in full. A source ending in a.txt gets the
  // path ".varnel/attachments/A/a.txt", while its mention is made from the shorter "A/a.txt".
  static wire::WireAttachPull::Item doneItem(const std::string& source, std::int64_t size) {
    const std::string name = fs::path(source).filename().string();
    wire::WireAttachPull::Item item{.source = source, .name = name, .size = size, .received = size};
    item.state = wire::WireAttachPull::Item::State::Done;
    item.attachment = wire::WireAttachment{.name = name,
                                           .path = ".varnel/attachments/A/" + name,
                                           .mention = core::AttachmentReference::mention("A/" + name)};
    return item;
  }
  // The request id ties a report to one pull. Passing an older id therefore imitates a report that
  // comes late, after the desk has asked again under a new one.
  void report(const std::string& request, std::vector<wire::WireAttachPull::Item> items) {
    peerSends(M::AttachPull{wire::WireAttachPull{.request = request, .session = remote, .machine = "m0", .items = std::move(items)}});
  }
  // The transfer's answer once it is no longer copying.
  MCPServer::CallResult settled(const std::string& handle, const std::string& transfer) {
    // Calling the send tool with a transfer instead of paths asks how that transfer stands. If it
    // never settles, the last answer seen is still returned, so the caller's assertions show the
    // state it was stuck in.
    MCPServer::CallResult last;
    test_support::eventually([&] {
      last = send(R"({"session":")" + handle + R"(","transfer":")" + transfer + "\"}");
      // The error flag is tested first because an error answer is a plain sentence, such as the
      // one for a declined card, with no state field to look up.
      return last.isError || field(last, "state") == "done";
    });
    return last;
  }

  struct Grant {
    std::string transfer;
    std::string machine;
    std::vector<std::string> paths;
  };
  // The order of entries matters: for one transfer, entry 0 opens the grant with its paths and
  // entry 1 ends it.
  std::vector<Grant> grants;  // guarded by lock
};

// A send of the caller's own files: no card, the pull asked of B with the default place, a
// read grant to B alone, and the placed files in the answer; the grant ends with the transfer.
TEST_F(RemoteTransfersTest, FilesFromTheCallersFolderGoWithoutACard) {
  const std::string path = file("a.txt", "hello");
  const std::string handle = openedChild();
  const MCPServer::CallResult copying = send(R"({"session":")" + handle + R"(","paths":[")" + path + R"("]})");
  ASSERT_FALSE(copying.isError) << copying.text;
  EXPECT_EQ(field(copying, "state"), "copying") << copying.text;
  // The total is known before B has reported anything: it comes from the file on this PC, the 5
  // bytes of "hello".
  EXPECT_EQ(parsed(copying)["total"]->integerValue(), 5);
  EXPECT_TRUE(onDesk([&] { return desk->remoteApprovalCards(caller); }).empty());
  const auto pulls = receivedOf<C::AttachFromMachine>();
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].session, remote);
  EXPECT_EQ(pulls[0].machine, "m0");
  EXPECT_EQ(pulls[0].paths, std::vector<std::string>{path});
  ASSERT_TRUE(pulls[0].place);
  // No "to" was given, so the place is the default folder for the session.
  EXPECT_EQ(pulls[0].place->subfolder, ".varnel/attachments/A");
  {
    // The grant names m1, the PC that will read, whereas the pull request names m0, the PC that is
    // read from. The block gives the lock back before the report, because the desk needs it to
    // record the end of the grant.
    std::lock_guard guard(lock);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].machine, "m1");
    EXPECT_EQ(grants[0].paths, std::vector<std::string>{path});
  }
  report(pulls[0].request, {doneItem(path, 5)});
  const MCPServer::CallResult done = settled(handle, field(copying, "transfer"));
  ASSERT_FALSE(done.isError) << done.text;
  EXPECT_EQ(field(done, "machine"), "B");
  const WireJSON answer = parsed(done);
  // files points into answer, so the parsed document has to stay alive in a variable of its own.
  const WireJSON& files = *answer["files"];
  ASSERT_EQ(files.arrayValue()->size(), 1u);
  EXPECT_EQ(*(*files.arrayValue())[0]["from"]->stringValue(), path);
  EXPECT_EQ(*(*files.arrayValue())[0]["path"]->stringValue(), ".varnel/attachments/A/a.txt");
  std::lock_guard guard(lock);
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_TRUE(grants[1].paths.empty());
  // The child's record shows the transfer.
  const auto child = childOf(handle);
  EXPECT_EQ(onDesk([&] { return child->wire().files->state; }), wire::WireRemoteFiles::State::Done);
}

// Files from outside the caller's folder wait for the user's card: a decline fails the
// transfer before anything is asked of B; an allow sends it.
TEST_F(RemoteTransfersTest, FilesFromOutsideTheFolderWaitForTheCard) {
  fs::create_directories(home);
  // This file lies within the folder the file service may read but outside the caller's project,
  // which leads to a card rather than a refusal.
  const std::string outside = (home / "notes.txt").string();
  std::ofstream(outside) << "notes";
  const std::string handle = openedChild();
  // The decline has to come first. The check in the second round that B received no pull then also
  // covers the declined transfer; with the allow first, its own request would already be there.
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    const MCPServer::CallResult waiting = send(R"({"session":")" + handle + R"(","paths":[")" + outside + R"("]})");
    EXPECT_EQ(field(waiting, "state"), "waitingApproval") << waiting.text;
    const auto cards = onDesk([&] { return desk->remoteApprovalCards(caller); });
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].kind, "remoteFiles");
    EXPECT_EQ(cards[0].title, "B 세션에 파일을 보낼까요?");
    EXPECT_EQ(cards[0].detail, "폴더 /home/b/app/.varnel/attachments/A\n파일 1개 — notes.txt");
    EXPECT_EQ(onDesk([&] { return desk->remoteApprovalCount(caller); }), 1);
    EXPECT_TRUE(receivedOf<C::AttachFromMachine>().empty());
    answerCard(allow);
    // A second answer to the same card is not taken.
    EXPECT_FALSE(onDesk([&] { return desk->answerRemoteCard(cards[0].id, caller, Decision{Decision::Allow{}}); }));
    if (!allow) {
      const MCPServer::CallResult declined = settled(handle, field(waiting, "transfer"));
      EXPECT_EQ(declined, (MCPServer::CallResult{"The user declined moving the files.", true}));
    }
  }
  // The message reaches B some time after the card is answered, hence the wait. Exactly one
  // request after both rounds means that the allowed transfer alone was sent.
  ASSERT_TRUE(test_support::eventually([&] { return receivedOf<C::AttachFromMachine>().size() == 1; }));
  EXPECT_EQ(receivedOf<C::AttachFromMachine>()[0].paths, std::vector<std::string>{outside});
}

// What is refused before any transfer exists.
TEST_F(RemoteTransfersTest, RefusalsBeforeATransfer) {
  const std::string handle = openedChild();
  // The object is left open on purpose: each case adds its own fields and the closing brace.
  const std::string session = R"({"session":")" + handle + "\"";
  std::string many;
  // Builds "/x/0","/x/1" and so on up to "/x/200", which is 201 entries and one over the limit.
  // None of them is readable here, so the expected text also shows that the count is checked
  // before the paths.
  for (int i = 0; i < 201; ++i) many += std::string(i ? "," : "") + "\"/x/" + std::to_string(i) + "\"";
  const std::string missing = (project / "missing.txt").string();
  struct Case {
    std::string arguments;
    std::string text;
  };
  // Several cases break two rules at once and so fix the order of the checks. With "/x" and a bad
  // "to", the answer is about "to", although "/x" itself could not be sent either. A list of blank
  // strings counts as no paths.
  for (const Case& c : std::vector<Case>{
           {session + "}", "paths is required: a list of files or folders to send."},
           {session + R"(,"paths":"/x/a.txt"})", "paths is required: a list of files or folders to send."},
           {session + R"(,"paths":[""," "]})", "paths is required: a list of files or folders to send."},
           {session + R"(,"paths":[)" + many + "]}", "At most 200 paths at a time; send a folder instead."},
           {session + R"(,"paths":["rel.txt"]})", "rel.txt is not an absolute path on this PC."},
           {session + R"(,"paths":[")" + missing + R"("]})", missing + " does not exist on this PC."},
           {session + R"(,"paths":["/etc/hostname"]})", "/etc/hostname is outside the folders Varnel can read on this PC."},
           {session + R"(,"paths":["/x"],"to":"../x"})",
            "to must be a folder inside that session's folder (a relative path without ..): ../x"},
           {session + R"(,"paths":["/x"],"to":"/x"})",
            "to must be a folder inside that session's folder (a relative path without ..): /x"},
           {session + R"(,"paths":["/x"],"from":"Z"})", "No PC named \"Z\". Call varnel_list_machines to see the PCs."},
           {session + R"(,"transfer":"nope"})", "Unknown transfer nope."},
       }) {
    // The trace is cut to 120 characters because the case with 201 paths would flood the output.
    SCOPED_TRACE(c.arguments.substr(0, 120));
    EXPECT_EQ(send(c.arguments), (MCPServer::CallResult{c.text, true}));
  }
  EXPECT_EQ(fetch(session + "}"), (MCPServer::CallResult{"paths is required: files or folders on that PC.", true}));
  EXPECT_EQ(fetch(session + R"(,"paths":["a"],"to":"~"})"),
            (MCPServer::CallResult{"to must be a folder inside this session's folder (a relative path without ..): ~", true}));
  EXPECT_TRUE(receivedOf<C::AttachFromMachine>().empty());
  const auto child = childOf(handle);
  // A refused call must leave no transfer behind on the child, besides sending nothing to B.
  EXPECT_TRUE(onDesk([&] { return child->transfers.empty(); }));
}

// A link that drops mid-transfer: once it is back, only what had not arrived goes again,
// under a new request; a late report of the old request changes nothing; the answer lists
// every placed file.
TEST_F(RemoteTransfersTest, ARebuiltLinkResendsWhatHadNotArrived) {
  const std::vector<std::string> paths = {file("a.txt"), file("b.txt"), file("c.txt")};
  const std::string handle = openedChild();
  const MCPServer::CallResult copying = send(R"({"session":")" + handle + R"(","paths":[")" + paths[0] + R"(",")" +
                                             paths[1] + R"(",")" + paths[2] + R"("]})");
  ASSERT_EQ(field(copying, "state"), "copying") << copying.text;
  const std::string first = receivedOf<C::AttachFromMachine>().at(0).request;
  // b starts as a finished item and is turned back into one under way: 1 of 4 bytes received and
  // no attachment yet. c is the same with another source.
  auto b = doneItem(paths[1], 4);
  b.state = wire::WireAttachPull::Item::State::Copying;
  b.received = 1;
  b.attachment.reset();
  auto c = b;
  c.source = paths[2];
  report(first, {doneItem(paths[0], 4), b, c});
  const auto child = childOf(handle);
  // The desk must have taken in the report before the link is cut. Otherwise it would not know
  // that a.txt had arrived, and would ask for all three files again.
  ASSERT_TRUE(test_support::eventually([&] { return onDesk([&] { return child->lastTransfer->progress.has_value(); }); }));
  {
    std::lock_guard guard(lock);
    peers.back()->close();
  }
  ASSERT_TRUE(test_support::eventually([&] { return receivedOf<C::AttachFromMachine>().size() == 2; }));
  const C::AttachFromMachine again = receivedOf<C::AttachFromMachine>()[1];
  // b.txt goes again although 1 byte of it had been received: a file counts as arrived only when
  // its item is done.
  EXPECT_EQ(again.paths, (std::vector<std::string>{paths[1], paths[2]}));
  EXPECT_NE(again.request, first);
  report(first, {doneItem(paths[0], 4), doneItem(paths[1], 4), doneItem(paths[2], 4)});
  // The new request covers b.txt and c.txt alone, so a.txt in the answer has to come from what was
  // kept of the first request. Three files of 4 bytes give the 12 checked below.
  report(again.request, {doneItem(paths[1], 4), doneItem(paths[2], 4)});
  const MCPServer::CallResult done = settled(handle, field(copying, "transfer"));
  ASSERT_FALSE(done.isError) << done.text;
  const WireJSON answer = parsed(done);
  const WireJSON& files = *answer["files"];
  ASSERT_EQ(files.arrayValue()->size(), 3u);
  // The files are listed in the order the caller gave them, not by the request that delivered
  // them.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(*(*files.arrayValue())[i]["from"]->stringValue(), paths[i]);
  EXPECT_EQ(answer["bytes"]->integerValue(), 12);
}

// A folder B holds back as large asks the user once; allowed, B is told to go on.
TEST_F(RemoteTransfersTest, ALargeFolderAsksOnce) {
  const std::string big = (project / "big").string();
  file("big/x.bin");
  const std::string handle = openedChild();
  const MCPServer::CallResult copying = send(R"({"session":")" + handle + R"(","paths":[")" + big + R"("]})");
  ASSERT_EQ(field(copying, "state"), "copying") << copying.text;
  const std::string request = receivedOf<C::AttachFromMachine>().at(0).request;
  // A directory is listed in paths and also in folders, which is how B can tell it from a file.
  EXPECT_EQ(receivedOf<C::AttachFromMachine>()[0].folders, std::vector<std::string>{big});
  wire::WireAttachPull::Item held{.source = big, .name = "big", .size = 4, .received = 0};
  held.state = wire::WireAttachPull::Item::State::Confirm;
  report(request, {held});
  ASSERT_TRUE(test_support::eventually([&] { return onDesk([&] { return desk->remoteApprovalCards(caller).size() == 1; }); }));
  // Asking after the same transfer shows that it went back from copying to waiting once B held the
  // folder.
  EXPECT_EQ(field(send(R"({"session":")" + handle + R"(","transfer":")" + field(copying, "transfer") + "\"}"), "state"),
            "waitingApproval");
  answerCard(true);
  ASSERT_TRUE(test_support::eventually([&] { return receivedOf<C::ConfirmAttach>().size() == 1; }));
  // The confirmation carries the id of the running pull, so B continues that one instead of
  // starting another.
  EXPECT_EQ(receivedOf<C::ConfirmAttach>()[0].request, request);
  report(request, {held});  // held again: no second card
  EXPECT_EQ(field(send(R"({"session":")" + handle + R"(","transfer":")" + field(copying, "transfer") + "\"}"), "state"),
            "copying");
  EXPECT_TRUE(onDesk([&] { return desk->remoteApprovalCards(caller); }).empty());
}

// Files given at the open go first; the task follows with their mentions once they arrived.
TEST_F(RemoteTransfersTest, TheTaskOfAnOpenWithFilesWaitsForThem) {
  const std::string path = file("input.csv", "1,2");
  const std::string handle =
      openedChild(R"({"machine":"B","folder":"/home/b/app","task":"sum the input","files":[")" + path + R"("]})");
  const auto opens = receivedOf<C::OpenRemoteSession>();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].open.holdTask, true);
  ASSERT_TRUE(test_support::eventually([&] { return receivedOf<C::AttachFromMachine>().size() == 1; }));
  // B has been asked to pull by now, and still no task text has been sent.
  EXPECT_TRUE(receivedOf<C::Send>().empty());
  const auto item = doneItem(path, 3);
  report(receivedOf<C::AttachFromMachine>()[0].request, {item});
  ASSERT_TRUE(test_support::eventually([&] { return receivedOf<C::Send>().size() == 1; }));
  EXPECT_EQ(receivedOf<C::Send>()[0].text, core::AttachmentReference::message("sum the input", {item.attachment->mention}));
  const auto child = childOf(handle);
  // Once sent, the held task is cleared, so nothing is left to be sent a second time.
  EXPECT_EQ(onDesk([&] { return child->heldTask; }), std::nullopt);
}

// A failed file of the open: the task is not sent, and the agent is told why.
TEST_F(RemoteTransfersTest, AFailedOpenFileKeepsTheTask) {
  const std::string path = file("input.csv", "1,2");
  const std::string handle =
      openedChild(R"({"machine":"B","folder":"/home/b/app","task":"sum the input","files":[")" + path + R"("]})");
  ASSERT_TRUE(test_support::eventually([&] { return receivedOf<C::AttachFromMachine>().size() == 1; }));
  wire::WireAttachPull::Item failed{.source = path, .name = "input.csv"};
  failed.state = wire::WireAttachPull::Item::State::Failed;
  failed.error = "could not write the file";
  report(receivedOf<C::AttachFromMachine>()[0].request, {failed});
  const MCPServer::CallResult told = [&] {
    MCPServer::CallResult last;
    // Waiting on the session may first give ordinary answers, so it is repeated until the failure
    // shows up as an error.
    test_support::eventually([&] {
      last = wait(handle);
      return last.isError;
    });
    return last;
  }();
  EXPECT_EQ(told.text, "The session on B is open, but the files could not be sent (No file was copied: could not write "
                       "the file), so the task was not sent. Send the files again with varnel_send_files and then send "
                       "the task with varnel_send, or close the session with varnel_close.");
  EXPECT_TRUE(receivedOf<C::Send>().empty());
}

TEST(RemoteTransferParts, PathsOnTheOtherPC) {
  struct Case {
    std::string path, folder;
    std::optional<std::string> os;
    std::string expected;
  };
  // Without a known system the separator follows the folder: "D:\work" joins with a backslash. A
  // trailing separator is not doubled, a leading "./" is dropped, and a path that is already
  // absolute, drive letters included, comes back unchanged whatever the folder.
  for (const Case& c : std::vector<Case>{
           {"src/a.txt", "D:\\work\\", "Windows 11", "D:\\work\\src\\a.txt"},
           {"src/a.txt", "D:\\work", std::nullopt, "D:\\work\\src\\a.txt"},
           {"./a", "/home/u/p/", "Linux", "/home/u/p/a"},
           {"/etc/x", "/home/u/p", "Linux", "/etc/x"},
           {"C:\\x", "/home/u/p", "Linux", "C:\\x"},
       }) {
    EXPECT_EQ(RemoteDesk::remotePath(c.path, c.folder, c.os), c.expected) << c.path;
  }
  wire::WireRemoteRequest request{.machine = "m1", .machineName = "B", .folder = "/p"};
  // Five entries exercise the shortening: paths inside /p are shown relative to it, a directory
  // ends in one slash, and after three names an ellipsis stands for the remaining two.
  request.files = std::vector<wire::WireRemoteRequest::File>{
      {.path = "/p/a"}, {.path = "/p/b/", .isDirectory = true}, {.path = "c"}, {.path = "/d"}, {.path = "/e"}};
  request.from = "C";
  EXPECT_EQ(RemoteFileApproval::detail(request),
            (std::vector<std::string>{"폴더 /p", "파일 5개 — a, b/, c, …", "보내는 PC C"}));
  request.fetch = true;
  EXPECT_EQ(RemoteFileApproval::title(request), "B에서 파일을 가져올까요?");
}

// The transfer's totals: known sizes from the pick until every item has one; done items at
// least at their size.
TEST(RemoteTransferParts, BytesAndTotal) {
  RemoteFilePick pick{.paths = {"/a", "/b"}, .folders = {}, .files = {{.path = "/a", .size = 10}, {.path = "/b"}}};
  auto transfer = RemoteTransfer::make(RemoteTransfer::Direction::Send, "m0", "A", pick, std::nullopt);
  // /b has no size yet, so there is no total; a partial sum of 10 would be misleading.
  EXPECT_EQ(transfer->total(), std::nullopt);
  wire::WireAttachPull::Item a{.source = "/a", .name = "a", .size = 10, .received = 3};
  a.state = wire::WireAttachPull::Item::State::Done;
  wire::WireAttachPull::Item b{.source = "/b", .name = "b", .size = 5, .received = 2};
  transfer->progress = wire::WireAttachPull{.request = transfer->request, .items = {a, b}};
  EXPECT_EQ(transfer->total(), 15);
  // The finished item counts with its full 10 bytes although only 3 were reported as received, and
  // the other adds its 2, giving 12 of 10 + 5 = 15.
  EXPECT_EQ(transfer->bytes(), 12);
  EXPECT_EQ(transfer->id, base::text::lowercased(transfer->id));
}

// A send whose session is closed while B still pulls: the read grant B was given ends with it.
TEST_F(RemoteTransfersTest, ClosingTheSessionMidPullEndsTheReadGrant) {
  const std::string path = file("a.txt", "hello");
  const std::string handle = openedChild();
  const MCPServer::CallResult copying = send(R"({"session":")" + handle + R"(","paths":[")" + path + R"("]})");
  ASSERT_EQ(field(copying, "state"), "copying") << copying.text;
  ASSERT_EQ(receivedOf<C::AttachFromMachine>().size(), 1u);
  const MCPServer::CallResult closed =
      onDesk([&] { return desk->varnelClose(args(R"({"session":")" + handle + "\"}"), caller); });
  ASSERT_FALSE(closed.isError) << closed.text;
  // The lock is taken anew for each attempt, leaving the desk free to add its entry in between.
  EXPECT_TRUE(test_support::eventually([&] {
    std::lock_guard guard(lock);
    return grants.size() == 2 && grants[1].paths.empty();
  }));
}

// A send and a fetch that reached the desk just as the node stops it (their move onto the
// desk's executor queued behind its end) answer that the node is stopping; neither uses the
// desk once it is gone.
TEST_F(RemoteTransfersTest, CallsQueuedWhileTheDeskGoesSayTheNodeIsStopping) {
  const std::string handle = openedChild();
  const std::string path = file("a.txt", "hello");
  constexpr auto kPatience = std::chrono::seconds(10);
  std::promise<void> holding, release;
  // This job occupies the desk's executor until it is released and then destroys the desk there,
  // so whatever is queued meanwhile runs after the desk is gone.
  auto ending = std::async(std::launch::async, [&] {
    onDesk([&] {
      holding.set_value();
      // The wait has a limit because a failed ASSERT below leaves the test without releasing it,
      // and the future from std::async blocks in its destructor until this job ends.
      release.get_future().wait_for(kPatience);
      desk->closeLinks();
      desk.reset();
    });
  });
  ASSERT_EQ(holding.get_future().wait_for(kPatience), std::future_status::ready);

  // Each call starts on a caller's executor and moves to the desk's, behind its end.
  base::SerialExecutor callers{"tool calls", clock};
  std::promise<MCPServer::CallResult> sent, fetched;
  // The pointer is taken while the desk still exists. The calls must not read the desk member
  // themselves, since the other thread resets it.
  RemoteDesk* const going = desk.get();
  const std::string sending = R"({"session":")" + handle + R"(","paths":[")" + path + R"("]})";
  const std::string fetching = R"({"session":")" + handle + R"(","paths":["/home/b/app/out.txt"]})";
  base::spawn(callers, "send", [this, going, sending, &sent]() -> base::Task<void> {
    auto calling = going->varnelSendFiles(args(sending), caller, [] { return false; });
    sent.set_value(co_await calling);
  });
  base::spawn(callers, "fetch", [this, going, fetching, &fetched]() -> base::Task<void> {
    auto calling = going->varnelFetchFiles(args(fetching), caller, [] { return false; });
    fetched.set_value(co_await calling);
  });
  std::promise<void> started;
  // Posted behind both calls on the same serial executor, this runs once each of them has got as
  // far as its move to the desk. Releasing earlier could let the desk end before the calls had
  // entered it.
  callers.post([&] { started.set_value(); });
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
  release.set_value();
  ending.get();

  const std::string stopping = "Varnel Code on this PC is stopping; the files were not followed further.";
  for (auto* answer : {&sent, &fetched}) {
    auto future = answer->get_future();
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
    const MCPServer::CallResult result = future.get();
    EXPECT_TRUE(result.isError);
    EXPECT_EQ(result.text, stopping);
  }
  EXPECT_TRUE(receivedOf<C::AttachFromMachine>().empty());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
