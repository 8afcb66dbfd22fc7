/*
 * Exercises the routes with hand-built requests against real files in a temporary folder. Range
 * parsing and download names are tested as plain functions; the fixture then supplies a small home
 * folder, a file service limited to it and an attachment store for the rest. The upload test is
 * one long sequence, where later steps depend on the bytes, ids and folders that earlier ones left
 * in the store.
 */
#include "node/core/fileaccess/file_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"
#include "node/core/fileaccess/path_canon.h"
#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using Query = std::map<std::string, std::string, std::less<>>;
using test_support::TempFolder;

const base::Uuid kSession = *base::Uuid::parse("0F3C2A1B-1111-4222-8333-944455556666");
// A fixed time, so uploads begin at the same moment on every run.
const base::Date kNow = base::Date::fromSecondsSince1970(1'800'000'000);

// Each row pairs a query and header with the expected range, or with nothing. The row with offset
// -1 shows the fallback: the query is unusable, so "bytes=2-3" decides and fromHeader is true.
TEST(FileRoutesRange, QueryFirstThenASingleHeaderRange) {
  struct Case {
    Query query;
    std::optional<std::string> header;
    std::optional<FileRoutes::ByteRange> range;
  };
  // The default length, expected where the length is missing or unreadable and for an open-ended
  // header.
  const std::int64_t eight = FileService::kMaxRangeBytes;
  const Case cases[] = {
      {{{"offset", "0"}}, std::nullopt, FileRoutes::ByteRange{0, eight, false}},
      {{{"offset", "+5"}, {"length", "10"}}, std::nullopt, FileRoutes::ByteRange{5, 10, false}},
      {{{"offset", "5"}, {"length", "-3"}}, std::nullopt, FileRoutes::ByteRange{5, 0, false}},
      {{{"offset", "5"}, {"length", "x"}}, std::nullopt, FileRoutes::ByteRange{5, eight, false}},
      {{{"offset", "-1"}}, "bytes=2-3", FileRoutes::ByteRange{2, 2, true}},
      {{}, "bytes=5-", FileRoutes::ByteRange{5, eight, true}},
      {{}, "bytes=0-0", FileRoutes::ByteRange{0, 1, true}},
      {{}, "bytes=-500", std::nullopt},
      {{}, "bytes=0-1,4-5", std::nullopt},
      {{}, "bytes=9-3", std::nullopt},
      {{}, "items=0-3", std::nullopt},
      {{{"offset", ""}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the failing row by its header; rows without one share the same label.
    SCOPED_TRACE(c.header.value_or("(no header)"));
    EXPECT_EQ(FileRoutes::range(c.query, c.header), c.range);
  }
}

TEST(FileRoutesDownload, HangulAndDigitsStayAndTheRestIsEncoded) {
  // In "%202%2Etxt" the space is %20 and the 2 after it is the file name's own digit, followed by
  // %2E for the dot.
  EXPECT_EQ(FileRoutes::contentDisposition("/home/me/보고서 2.txt"),
            "attachment; filename=\"보고서 2.txt\"; filename*=UTF-8''보고서%202%2Etxt");
  // The quote, carriage return and line feed each become one underscore in the plain form, and
  // %22, %0D and %0A in the encoded one.
  EXPECT_EQ(FileRoutes::contentDisposition("/x/a\"b\r\n.txt"),
            "attachment; filename=\"a_b__.txt\"; filename*=UTF-8''a%22b%0D%0A%2Etxt");
  // A lone 0xFF byte is never valid UTF-8, so the fixed name is used.
  EXPECT_EQ(FileRoutes::contentDisposition("/x/\xff"), "attachment; filename*=UTF-8''file");
}

// Gives each test its own home folder, service and store, so nothing written by one test is
// visible to another.
class FileRoutesTest : public ::testing::Test {
 protected:
  FileRoutesTest() {
    fs::create_directories(home_);
    // Every byte of this file equals its offset, so an expected body shows directly which range
    // was read.
    base::replaceFile(home_ / "notes.txt", "0123456789").value();
    // A page with a script, as an example of content a browser would run.
    base::replaceFile(home_ / "page.html", "<script>alert(1)</script>").value();
  }
  // Sends a content GET through files, so ranged reads come back with their bytes in the body. The
  // reach defaults to the screen's.
  FileRouteAnswer get(Query query, std::optional<std::string> range = std::nullopt,
                      FileReach reach = FileReach::screen()) {
    return FileRoutes::files(service_, "content", {.method = "GET", .query = std::move(query), .rangeHeader = range},
                             reach);
  }

  TempFolder temp_{"varnel-routes"};
  // Members are initialized in declaration order, and this one needs temp_ while service_ needs
  // it, so the order of these lines must stay.
  fs::path home_ = fs::path(PathCanon::canonical(temp_.path().string())) / "home";
  FileService service_{{home_.string()}, FileService::kMaxReadBytes};
  // Upload records are kept beside the home folder, not in it, so they don't show up among the
  // files the service serves.
  AttachmentStore store_{temp_.path() / "records"};
};

TEST_F(FileRoutesTest, RangedAndWholeReads) {
  const std::string notes = (home_ / "notes.txt").string();
  // The open end asks for far more than the file holds, and the slice is cut to the 5 bytes left.
  auto tail = get({{"path", notes}}, "bytes=5-");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "56789");
  EXPECT_EQ(tail.header("Content-Range"), "bytes 5-9/10");
  EXPECT_EQ(tail.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(tail.header("Cache-Control"), "no-store");

  // Offset 10 is the first position past the end of the 10 bytes.
  auto pastHeader = get({{"path", notes}}, "bytes=10-");
  EXPECT_EQ(pastHeader.status, 416);
  EXPECT_EQ(pastHeader.header("Content-Range"), "bytes */10");
  // The same offset through the query gives an empty 206 instead of a 416, with the same
  // Content-Range.
  auto pastQuery = get({{"path", notes}, {"offset", "10"}});
  EXPECT_EQ(pastQuery.status, 206);
  EXPECT_EQ(pastQuery.body, "");
  EXPECT_EQ(pastQuery.header("Content-Range"), "bytes */10");

  // An empty "download" value still asks for a Content-Disposition; the last check shows that
  // without the key there is none.
  auto whole = get({{"path", notes}, {"download", ""}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename=\"notes.txt\"; filename*=UTF-8''notes%2Etxt");
  EXPECT_FALSE(get({{"path", notes}}).header("Content-Disposition").has_value());
}

TEST_F(FileRoutesTest, ARangeIsTaggedWithTheVersionOfItsFile) {
  const fs::path notes = home_ / "notes.txt";
  // Makes a new request on each call, so a change in the tag reflects the file on disk.
  const auto tag = [&] { return get({{"path", notes.string()}, {"offset", "0"}, {"length", "4"}}).header("ETag"); };
  const auto first = tag();
  // Without this, two missing tags would compare equal and the next check would pass for nothing.
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(tag(), first);
  // Other bytes at the same size, written a second later.
  const auto written = fs::last_write_time(notes);
  base::replaceFile(notes, "9876543210").value();
  // Set explicitly because two writes in quick succession could carry the same time. The size is
  // 10 in both versions, so only the time can change the tag.
  fs::last_write_time(notes, written + std::chrono::seconds(1));
  EXPECT_NE(tag(), first);
}

TEST_F(FileRoutesTest, ActivePagesAreSandboxed) {
  auto page = get({{"path", (home_ / "page.html").string()}});
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
  // Plain text gets no sandbox, so the header depends on the type.
  EXPECT_FALSE(get({{"path", (home_ / "notes.txt").string()}}).header("Content-Security-Policy").has_value());
}

TEST_F(FileRoutesTest, RefusalsInOrderAndInTheReachLanguage) {
  EXPECT_EQ(get({}).status, 400);
  EXPECT_EQ(get({}).body, "path가 필요해요");
  auto outside = get({{"path", "/etc/hostname"}});
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(outside.body, "허용한 폴더 밖이에요");
  auto relative = get({{"path", "relative/x"}});
  EXPECT_EQ(relative.status, 400);
  EXPECT_EQ(relative.body, "절대 경로가 아니에요");
  // The same refused path as above, but a peer reach turns the message into English.
  auto peer = get({{"path", "/etc/hostname"}}, std::nullopt, FileReach::fromPeer(false, home_.string()));
  EXPECT_EQ(peer.body, "outside the folders Varnel may read on that PC");
  // The home folder handed to the peer reach is what "~" stands for here.
  auto peerHome = get({{"path", "~/notes.txt"}, {"offset", "0"}}, std::nullopt, FileReach::fromPeer(false, home_.string()));
  EXPECT_EQ(peerHome.body, "0123456789");
  // With a path present, an unsupported method gets as far as the 405.
  EXPECT_EQ(FileRoutes::files(service_, "content", {.method = "DELETE", .query = {{"path", "/x"}}}, {}).status, 405);
  // GET is not supported for "folder" either, but the missing path is noticed first, so this is a
  // 400.
  EXPECT_EQ(FileRoutes::files(service_, "folder", {.method = "GET", .query = {}}, {}).status, 400);
}

TEST_F(FileRoutesTest, WritesFoldersAndTrees) {
  const std::string target = (home_ / "new.txt").string();
  EXPECT_EQ(FileRoutes::files(service_, "content", {.method = "PUT", .query = {{"path", target}}, .body = "written"}, {}).status,
            204);
  // Reads the file from disk, since the 204 carries no body that could prove the write.
  EXPECT_EQ(base::readWholeFile(target).value(), "written");
  EXPECT_EQ(FileRoutes::files(service_, "folder", {.method = "POST", .query = {{"path", (home_ / "d").string()}}}, {}).status,
            204);
  // "true" is not the "1" that the route looks for, so this is an ordinary listing.
  auto tree = FileRoutes::files(service_, "tree", {.method = "GET", .query = {{"path", home_.string()}, {"all", "true"}}}, {});
  EXPECT_EQ(tree.status, 200);
  EXPECT_EQ(tree.header("Content-Type"), "application/json");
  // Entries are named relative to the requested folder, not by absolute path.
  EXPECT_NE(tree.body.find("\"path\":\"notes.txt\""), std::string::npos);
}

TEST_F(FileRoutesTest, AnUploadThroughTheRouteAndItsRefusals) {
  const fs::path folder = temp_.path() / "project";
  fs::create_directories(folder);
  // The session folder is a parameter because the route expects its caller to have looked it up;
  // passing nothing plays a session that no workspace holds.
  auto post = [&](Query query, std::optional<fs::path> sessionFolder) {
    FileRouteRequest request{.method = "POST", .query = std::move(query)};
    return FileRoutes::attachments(store_, request, sessionFolder, kNow);
  };
  const std::string session = kSession.text();
  EXPECT_EQ(post({{"name", "a"}, {"size", "1"}}, folder).body, "세션(session)이 필요해요");
  // Text that is no UUID is treated like a missing session: 400, not 404.
  EXPECT_EQ(post({{"session", "nope"}, {"name", "a"}, {"size", "1"}}, folder).status, 400);
  EXPECT_EQ(post({{"session", session}, {"name", ""}, {"size", "1"}}, folder).body, "이름(name)과 크기(size)가 필요해요");
  EXPECT_EQ(post({{"session", session}, {"name", "a"}, {"size", "1"}}, std::nullopt).status, 404);
  // -1 is a readable number, so the route lets it through and this message comes from the store.
  EXPECT_EQ(post({{"session", session}, {"name", "a"}, {"size", "-1"}}, folder).body, "크기(size)가 맞지 않아요");
  EXPECT_EQ(post({{"session", session}, {"folder", ""}}, folder).body, "폴더 이름(folder)이 필요해요");

  // Declares 6 bytes, which arrive below as two pieces of 3.
  auto begun = post({{"session", session}, {"name", "log.txt"}, {"size", "6"}}, folder);
  // Stops the test here on failure, since everything after it needs the upload's id.
  ASSERT_EQ(begun.status, 201);
  const auto status = wire::decodeWire<wire::WireAttachmentUpload>(begun.body).value();
  // Passes no session folder: once begun, an upload is found by its id alone. The body is only
  // borrowed, so it must live until the call returns.
  auto put = [&](Query query, std::string_view body) {
    FileRouteRequest request{.method = "PUT", .query = std::move(query), .body = body};
    return FileRoutes::attachments(store_, request, std::nullopt, kNow);
  };
  EXPECT_EQ(put({{"upload", status.id}, {"offset", "0"}}, "abc").status, 200);
  // 3 bytes have arrived, so offset 5 would leave a gap; the 409 carries the count to resume from.
  auto mismatch = put({{"upload", status.id}, {"offset", "5"}}, "x");
  EXPECT_EQ(mismatch.status, 409);
  EXPECT_EQ(wire::decodeWire<wire::WireAttachmentUpload>(mismatch.body).value().received, 3);
  // Behind what arrived: the file would be made of two sends.
  auto behind = put({{"upload", status.id}, {"offset", "1"}}, "XY");
  EXPECT_EQ(behind.status, 409);
  EXPECT_EQ(wire::decodeWire<wire::WireAttachmentUpload>(behind.body).value().received, 3);
  EXPECT_EQ(put({{"upload", status.id}}, "x").body, "올리기(upload)와 위치(offset)가 필요해요");
  // One byte over the limit. Offset 0 is wrong by now as well, but the size is what gets reported.
  EXPECT_EQ(put({{"upload", status.id}, {"offset", "0"}}, std::string(AttachmentStore::kMaxPiece + 1, 'x')).status, 413);
  // 3 + 3 reaches the declared 6, so this answer also carries the finished attachment.
  auto last = put({{"upload", status.id}, {"offset", "3"}}, "def");
  EXPECT_EQ(last.status, 200);
  EXPECT_NE(last.body.find("\"attachment\""), std::string::npos);
  // The finished file lies under the session's folder, with both pieces in order and nothing from
  // the refused ones.
  EXPECT_EQ(base::readWholeFile(folder / ".varnel/attachments/log.txt").value(), "abcdef");

  // A finished upload can still be asked about until it is removed, after which the same request
  // gives 404.
  FileRouteRequest get{.method = "GET", .query = {{"upload", status.id}}};
  EXPECT_EQ(FileRoutes::attachments(store_, get, std::nullopt, kNow).status, 200);
  FileRouteRequest remove{.method = "DELETE", .query = {{"upload", status.id}}};
  EXPECT_EQ(FileRoutes::attachments(store_, remove, std::nullopt, kNow).status, 204);
  EXPECT_EQ(FileRoutes::attachments(store_, get, std::nullopt, kNow).status, 404);
  FileRouteRequest patch{.method = "PATCH", .query = {}};
  EXPECT_EQ(FileRoutes::attachments(store_, patch, std::nullopt, kNow).body, "지원하지 않는 요청이에요");

  auto reserved = post({{"session", session}, {"folder", "docs"}}, folder);
  EXPECT_EQ(reserved.status, 201);
  // Only "docs" was reserved, and an upload into a folder that was not is refused.
  EXPECT_EQ(post({{"session", session}, {"folder", "never"}, {"name", "a.txt"}, {"size", "1"}}, folder).body,
            "붙인 폴더(folder)를 찾지 못했어요");
  // Inside a reserved folder the name may itself contain a subfolder.
  EXPECT_EQ(post({{"session", session}, {"folder", "docs"}, {"name", "a/b.txt"}, {"size", "1"}}, folder).status, 201);
  FileRouteRequest dropFolder{.method = "DELETE", .query = {{"session", session}, {"folder", "docs"}}};
  // Checks the first step a server takes for this request, finding the session, before the route
  // is called with its folder.
  EXPECT_EQ(FileRoutes::attachmentSession(dropFolder), kSession);
  EXPECT_EQ(FileRoutes::attachments(store_, dropFolder, folder, kNow).status, 204);
  EXPECT_FALSE(fs::exists(folder / ".varnel/attachments/docs"));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
