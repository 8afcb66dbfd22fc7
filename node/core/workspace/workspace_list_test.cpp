/*
 * Exercises the workspace list through its public operations, mostly by comparing whole values, so
 * an unexpected change in any field shows up. Small numbered UUIDs stand for workspaces, session
 * keys and agent session ids, and the numbers tell which is which within a test. The first tests
 * cover edits, folder forms, merging and titles in memory. The last three cover the JSON text: a
 * round trip, including one through a temporary file, the leniencies of the reader, and the files
 * it must refuse.
 */
#include "node/core/workspace/workspace_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::Uuid;

// Builds a repeatable UUID whose last byte is n, so values from 0 to 255 give distinct ids. Byte 6
// holds the version digit of a UUID, set to 4 here.
Uuid id(int n) {
  Uuid::Bytes bytes{};
  bytes[15] = static_cast<std::uint8_t>(n);
  bytes[6] = 0x40;
  return Uuid(bytes);
}

std::string idText(int n) { return id(n).text(); }

// Uses EXPECT because ASSERT macros return without a value and do not compile in a function that
// returns a list. After a failure the test goes on with an empty list.
WorkspaceList decoded(const std::string& text) {
  auto list = WorkspaceList::decode(text);
  EXPECT_TRUE(list.isOk()) << (list.isError() ? list.error().description() : "");
  return list.isOk() ? list.value() : WorkspaceList::empty();
}

TEST(WorkspaceList, AddsOneWorkspacePerFolder) {
  const WorkspaceList one =
      WorkspaceList::empty().adding("/home/ann/app/", id(1), id(2), id(3), "first");
  ASSERT_EQ(one.workspaces.size(), 1u);
  EXPECT_EQ(
      one.workspaces[0],
      (Workspace{id(1), "app", "/home/ann/app", {WorkspaceSession(id(2), id(3), "first", true)}}));
  // Same folder in another spelling: nothing added, whatever the ids and title.
  EXPECT_EQ(one.adding("/home/ann/./x/../app", id(4), id(5), id(6), "other"), one);
  // Differs from the first folder only in the case of one letter, which is enough for a second
  // workspace. Without a title the customTitle flag must stay false.
  const WorkspaceList two = one.adding("/home/ann/App", id(4), id(5), id(6), std::nullopt);
  ASSERT_EQ(two.workspaces.size(), 2u);
  EXPECT_FALSE(two.workspaces[1].sessions[0].customTitle);
}

TEST(WorkspaceList, NormalFoldersAndNames) {
  struct Case {
    const char* path;
    const char* normal;
    const char* name;
  };
  // Names are derived from the normalized path, not from the raw one. The third row is already in
  // normal form and must come back unchanged; "/srv/a b/./c/.." drops "." and lets ".." cancel
  // "c".
  const Case cases[] = {
      {R"(\\wsl$\Ubuntu\)", "//wsl.localhost/Ubuntu", "Ubuntu"},
      {R"(\\WSL.localhost\Ubuntu\home\ann\)", "//wsl.localhost/Ubuntu/home/ann", "ann · Ubuntu"},
      {"//wsl.localhost/Ubuntu/home/ann", "//wsl.localhost/Ubuntu/home/ann", "ann · Ubuntu"},
      {"/srv/a b/./c/..", "/srv/a b", "a b"},
      {"/", "/", "/"},
      {"rel/dir", "/work/rel/dir", "dir"},
      {"../up", "/up", "up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A fixed directory is passed in, so the relative rows do not depend on where the test runs.
    const std::string normal = WorkspaceList::normalFolder(c.path, "/work");
    EXPECT_EQ(normal, c.normal);
    EXPECT_EQ(WorkspaceList::name(normal), c.name);
  }
}

// Goes through the overload of normalFolder without a directory, as `adding` does, and checks that
// the name is taken from the stored form.
TEST(WorkspaceList, AddingAWslRootStoresTheNetworkForm) {
  const WorkspaceList list =
      WorkspaceList::empty().adding(R"(\\wsl$\Ubuntu\)", id(1), id(2), id(3), std::nullopt);
  ASSERT_EQ(list.workspaces.size(), 1u);
  EXPECT_EQ(list.workspaces[0].folderPath, "//wsl.localhost/Ubuntu");
  EXPECT_EQ(list.workspaces[0].name, "Ubuntu");
}

// Workspace 1 has session 10 and workspace 2 has sessions 20 and 22; in each pair the agent id is
// the key plus one. The steps build on each other, so their order matters.
TEST(WorkspaceList, SessionOperations) {
  WorkspaceList list = WorkspaceList::empty()
                           .adding("/a", id(1), id(10), id(11), std::nullopt)
                           .adding("/b", id(2), id(20), id(21), std::nullopt)
                           .addingSession(id(2), id(22), id(23), "t", "opus", std::nullopt);
  EXPECT_EQ(list.session(id(22))->title, "t");
  EXPECT_TRUE(list.session(id(22))->customTitle);
  EXPECT_EQ(list.workspace(id(22))->id, id(2));
  EXPECT_FALSE(list.session(id(99)));
  EXPECT_FALSE(list.workspace(id(99)));

  // Absent arguments never clear what is stored.
  list = list.choosing(id(22), std::nullopt, "high");
  list = list.choosing(id(22), "sonnet", std::nullopt);
  EXPECT_EQ(list.session(id(22))->model, "sonnet");
  EXPECT_EQ(list.session(id(22))->effort, "high");

  // Compared as a whole below, so a lost field of the origin would fail the test.
  const SessionOrigin origin{id(50), "노트북", id(51), std::nullopt,
                             base::Date::fromSecondsSince2001(10.5)};
  list = list.markingOpened(id(10), origin, std::nullopt);
  EXPECT_EQ(list.session(id(10))->openedBy, origin);
  // No model was stored or given, so marking the session as opened must not invent one.
  EXPECT_EQ(list.session(id(10))->model, std::nullopt);

  list = list.updatingClaudeSession(id(10), id(12));
  // The lookup still uses key 10: replacing the agent's id leaves the node's key alone.
  EXPECT_EQ(list.session(id(10))->claudeSessionID, id(12));

  // An absent title with custom true clears the title and the flag.
  list = list.retitlingSession(id(22), std::nullopt, true);
  EXPECT_EQ(list.session(id(22))->title, std::nullopt);
  EXPECT_FALSE(list.session(id(22))->customTitle);

  // Unknown ids change nothing.
  EXPECT_EQ(list.retitlingSession(id(99), "x", true), list);
  EXPECT_EQ(list.removing(id(99)), list);

  // The last session goes, the workspace stays.
  list = list.removingSession(id(10));
  ASSERT_EQ(list.workspaces.size(), 2u);
  EXPECT_TRUE(list.workspaces[0].sessions.empty());
  list = list.removing(id(1));
  ASSERT_EQ(list.workspaces.size(), 1u);
  EXPECT_EQ(list.workspaces[0].id, id(2));
}

TEST(WorkspaceList, Merging) {
  // The known pairs of key and agent id are 10 with 11 and 20 with 21; the import below collides
  // with them on one side at a time.
  const WorkspaceList current = WorkspaceList::empty()
                                    .adding("/a", id(1), id(10), id(11), std::nullopt)
                                    .adding("/b", id(2), id(20), id(21), std::nullopt);
  WorkspaceList imported;
  // Differs from the current version to show that the merged list does not take it over.
  imported.version = 1;
  imported.workspaces = {
      // Known folder, all sessions known (by key, by agent id): adds nothing.
      Workspace{id(30),
                "a-old",
                "/a/",
                {WorkspaceSession(id(10), id(99), "x", true),
                 WorkspaceSession(id(98), id(21), "y", true)}},
      // New folder, all sessions known: a workspace with no sessions, and the taken
      // id replaced by a fresh one.
      Workspace{id(1), "c", "/c", {WorkspaceSession(id(20), id(97), std::nullopt, false)}},
      // Two imported workspaces of one new folder share one workspace; a
      // duplicate inside the import is dropped.
      Workspace{id(40), "d", "/d/x/..", {WorkspaceSession(id(41), id(42), "k", true)}},
      Workspace{id(43),
                "d2",
                "/d",
                {WorkspaceSession(id(44), id(45), std::nullopt, false),
                 WorkspaceSession(id(41), id(46), std::nullopt, false)}},
      // Known folder, one new session: appended to it.
      Workspace{id(50), "b", "/b", {WorkspaceSession(id(51), id(52), std::nullopt, false)}},
  };
  // A constant id is enough, as just one imported workspace, "/c" with id 1, clashes with an id in
  // use.
  const WorkspaceList merged = current.merging(imported, [] { return id(77); });
  EXPECT_EQ(merged.version, 2);
  // Two existing workspaces plus "/c" and "/d"; the imported "/a/" and "/b" fold into the existing
  // ones.
  ASSERT_EQ(merged.workspaces.size(), 4u);
  // Equality also covers the name: "a-old" from the import must not replace the existing one.
  EXPECT_EQ(merged.workspaces[0], current.workspaces[0]);
  ASSERT_EQ(merged.workspaces[1].sessions.size(), 2u);
  // Imported sessions go behind the existing ones, so 51 follows 20.
  EXPECT_EQ(merged.workspaces[1].sessions[1].id, id(51));
  EXPECT_EQ(merged.workspaces[2], (Workspace{id(77), "c", "/c", {}}));
  // The first imported workspace of "/d" gives the id and name; 43 and "d2" disappear.
  EXPECT_EQ(merged.workspaces[3].id, id(40));
  EXPECT_EQ(merged.workspaces[3].name, "d");
  EXPECT_EQ(merged.workspaces[3].folderPath, "/d");
  // Session 41 from the first and 44 from the second. The repeated key 41 is dropped although its
  // agent id 46 is new.
  ASSERT_EQ(merged.workspaces[3].sessions.size(), 2u);
  EXPECT_EQ(merged.workspaces[3].sessions[0].id, id(41));
  EXPECT_EQ(merged.workspaces[3].sessions[1].id, id(44));
}

TEST(WorkspaceList, NormalizedTitle) {
  struct Case {
    const char* name;
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // The "other breaks" row shows that U+2028, U+0085, vertical tab, form feed and U+2029 split
  // lines too. In the last row the text is cut to 80 characters, of which the final one is a
  // space, so 79 remain.
  const Case cases[] = {
      {"lines joined", "  fix\n\n  the   page \r\n", "fix the   page"},
      {"only blanks", " \n ", std::nullopt},
      {"absent", std::nullopt, std::nullopt},
      {"other breaks", "a\u2028b\u0085c\vd\fe\u2029", "a b c d e"},
      {"long", std::string(100, 'x'), std::string(80, 'x')},
      {"cut then trimmed", std::string(79, 'x') + "  yy", std::string(79, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WorkspaceSession::normalizedTitle(c.in), c.out);
  }
  // Each syllable takes three bytes in UTF-8, so 80 of them are 240 bytes. A limit counted in
  // bytes would cut far too early and fail here.
  std::string hangul;
  for (int i = 0; i < 90; ++i) hangul += "한";
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += "한";
  EXPECT_EQ(WorkspaceSession::normalizedTitle(hangul), expected);
}

TEST(WorkspaceList, DisplayTitle) {
  const WorkspaceSession untitled(id(1), id(2), std::nullopt, false);
  // Has a title and the custom flag, but nothing visible in it, so the display must move on to the
  // prompt.
  const WorkspaceSession blank(id(1), id(2), " \n", true);
  const WorkspaceSession titled(id(1), id(2), "  로그인 고치기 ", true);
  EXPECT_EQ(titled.displayTitle("ignored"), "로그인 고치기");
  EXPECT_EQ(untitled.displayTitle(std::nullopt), "새 세션");
  EXPECT_EQ(blank.displayTitle(" \n "), "새 세션");
  EXPECT_EQ(untitled.displayTitle("\n  hello\nworld"), "hello");
  // The two sides of the limit: 40 characters stay whole without an ellipsis, and 41 are cut to 40
  // plus "…". The second line of the prompt plays no part.
  EXPECT_EQ(untitled.displayTitle(std::string(40, 'a')), std::string(40, 'a'));
  EXPECT_EQ(untitled.displayTitle(std::string(41, 'a') + "\nb"), std::string(40, 'a') + "…");
}

TEST(WorkspaceList, FileRoundTrip) {
  // The slash in the machine name and the text outside ASCII test string escaping. The fraction
  // .25 is exact in binary, so the date can be compared for equality after the round trip.
  const SessionOrigin origin{id(50), "desk/top", id(51), "원격",
                             base::Date::fromSecondsSince2001(787654321.25)};
  // The model and effort have to be valid ones, because decoding drops unknown values and the
  // comparison below would then fail.
  WorkspaceList list =
      WorkspaceList::empty()
          .adding("/home/ann/app", id(1), id(10), id(11), "제목")
          .addingSession(id(1), id(12), id(13), std::nullopt, "claude-opus-4-8[1m]", origin)
          .choosing(id(12), std::nullopt, "xhigh");
  const std::string text = list.encoded();
  EXPECT_NE(text.find(R"("folderPath": "\/home\/ann\/app")"), std::string::npos) << text;
  EXPECT_NE(text.find('\n'), std::string::npos);
  // The number 10 is chosen for its hex digits 0A; an id without a letter would look the same in
  // either case.
  EXPECT_NE(text.find(idText(10)), std::string::npos) << "UUIDs are written in upper case";
  // The second session has no title, so its flag is false and the key must be missing rather than
  // written as false.
  EXPECT_EQ(text.find("customTitle\": false"), std::string::npos);
  EXPECT_NE(text.find("787654321.25"), std::string::npos) << text;
  // Keys in the file's order.
  EXPECT_LT(text.find("\"claudeSessionID\""), text.find("\"customTitle\""));
  EXPECT_LT(text.find("\"folderPath\""), text.find("\"name\""));
  EXPECT_LT(text.find("\"version\""), text.find("\"workspaces\""));
  EXPECT_EQ(decoded(text), list);

  // Written to a real file and read back.
  char pattern[] = "/tmp/varnel-ws-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path file = std::filesystem::path(pattern) / WorkspaceList::kFileName;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(file, std::ios::binary) << text;
  std::stringstream back;
  back << std::ifstream(file, std::ios::binary).rdbuf();
  EXPECT_EQ(decoded(back.str()), list);
  std::filesystem::remove_all(pattern);
}

TEST(WorkspaceList, ReadsWhatTheFileRulesAllow) {
  // An unfinished workspace object that ends in a comma; each use adds the remaining members and
  // closes the brackets.
  const std::string ws = R"({"id":")" + idText(1) + R"(","name":"n","folderPath":"/x/y",)";
  // The earlier single-session format: the workspace is its own session.
  {
    // The session id is written in lower case here, so the reader has to accept both cases.
    const WorkspaceList list = decoded(R"({"version":1,"workspaces":[)" + ws + R"("sessionID":")" +
                                       id(5).lowerText() + R"("}]})");
    // The old version number is kept, not raised to the current one.
    EXPECT_EQ(list.version, 1);
    ASSERT_EQ(list.workspaces[0].sessions.size(), 1u);
    EXPECT_EQ(list.workspaces[0].sessions[0], WorkspaceSession(id(1), id(5), std::nullopt, false));
  }
  // Decodes a file with one workspace and one session and returns that session. `extra` has to
  // start with a comma. If decoding fails the list is empty, and at(0) throws instead of reading
  // past the end.
  const auto session = [&](const std::string& extra) {
    return decoded(R"({"version":2,"workspaces":[)" + ws + R"("sessions":[{"id":")" + idText(2) +
                   R"(","claudeSessionID":")" + idText(3) + "\"" + extra + "}]}]}")
        .workspaces.at(0)
        .sessions.at(0);
  };
  // The flag cannot stand without a title: the first file loads with it false, the next, which has
  // a title, with it true.
  EXPECT_FALSE(session(R"(,"customTitle":true)").customTitle);
  EXPECT_TRUE(session(R"(,"customTitle":true,"title":"t")").customTitle);
  EXPECT_EQ(session(R"(,"customTitle":true)").customTitle, false);
  struct ModelCase {
    const char* model;
    std::optional<std::string> kept;
  };
  // Rejected names cost just the model; the session itself still loads.
  const ModelCase models[] = {{"Opus", std::nullopt},
                              {"opus 4", std::nullopt},
                              {"claude-opus-4-8[1m]", "claude-opus-4-8[1m]"},
                              {"sonnet", "sonnet"}};
  for (const ModelCase& c : models) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(session(std::string(R"(,"model":")") + c.model + "\"").model, c.kept);
  }
  // Case matters: "xhigh" is kept while "High" is dropped.
  const std::pair<const char*, std::optional<std::string>> efforts[] = {
      {"xhigh", "xhigh"}, {"auto", "auto"}, {"High", std::nullopt}, {"ultra", std::nullopt}};
  for (const auto& [effort, kept] : efforts) {
    SCOPED_TRACE(effort);
    EXPECT_EQ(session(std::string(R"(,"effort":")") + effort + "\"").effort, kept);
  }
  // For optional members null reads like an absent key, and an unknown key is ignored.
  EXPECT_EQ(session(R"(,"title":null,"model":null,"openedBy":null,"unknown":[1])").title,
            std::nullopt);
  // Writing back leaves a false customTitle out.
  WorkspaceList back;
  back.workspaces.push_back(Workspace{id(1), "n", "/x", {session(R"(,"customTitle":true)")}});
  EXPECT_EQ(back.encoded().find("customTitle"), std::string::npos);
}

TEST(WorkspaceList, RejectsBrokenFiles) {
  // Unlike the prefix in the previous test this one has no trailing comma, so it can also be
  // closed right away. That gives the case with neither `sessions` nor `sessionID`.
  const std::string ws = R"({"id":")" + idText(1) + R"(","name":"n","folderPath":"/x")";
  // Starts with the comma that `ws` leaves out and ends inside the open session object. A case
  // adds one bad member and closes with "}]}]}": session, sessions, workspace, workspaces, file.
  const std::string sessionHead =
      R"(,"sessions":[{"id":")" + idText(2) + R"(","claudeSessionID":")" + idText(3) + "\"";
  // Two rows mark the edge of the reader's leniency: null is refused for the required name, and a
  // model of the wrong type fails where an unknown model string would just be dropped.
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{"},
      {"no version", R"({"workspaces":[]})"},
      {"no workspaces", R"({"version":2})"},
      {"version of the wrong type", R"({"version":"2","workspaces":[]})"},
      {"neither sessions nor sessionID", R"({"version":2,"workspaces":[)" + ws + "}]}"},
      {"bad UUID", R"({"version":2,"workspaces":[{"id":"nope","name":"n","folderPath":"/x",)"
                   R"("sessions":[]}]})"},
      {"null name", R"({"version":2,"workspaces":[{"id":")" + idText(1) +
                        R"(","name":null,"folderPath":"/x","sessions":[]}]})"},
      {"model of the wrong type",
       R"({"version":2,"workspaces":[)" + ws + sessionHead + R"(,"model":5}]}]})"},
      {"broken origin", R"({"version":2,"workspaces":[)" + ws + sessionHead +
                            R"(,"openedBy":{"machineName":"m"}}]}]})"},
      {"customTitle of the wrong type",
       R"({"version":2,"workspaces":[)" + ws + sessionHead + R"(,"customTitle":"yes"}]}]})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Checks that decoding fails, not which path or message it reports.
    EXPECT_TRUE(WorkspaceList::decode(text).isError());
  }
}

}  // namespace
}  // namespace varnel::core
