/*
 * Runs FileService against real files, links and FIFOs in a temporary folder and checks which
 * paths it serves and which Problem kind a refused one gets. The fixture lays out a home folder as
 * the root, a folder outside it and a hidden data folder inside it; files_ is the service most
 * tests share, and some build their own with other roots, hidden places or size limits. Paths are
 * judged by where they lead, so tests pair a refusal with a look at the disk or with a permitted
 * neighbour. Workspaces, attached files and sending grants are sets changed on a live service, and
 * each set() call replaces what the same set, or the same transfer's grant, held before.
 */
#include "node/core/fileaccess/file_service.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"
#include "node/core/fileaccess/path_canon.h"
#include "platform/process/testing/unprivileged_rerun.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using Kind = FileService::Problem::Kind;
using test_support::TempFolder;

// Makes the missing parent folders first, so a test can name a deep path such as
// ".claude/sessions/4242.json" in one call.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  base::replaceFile(path, bytes).value();
}

// A home folder as root, a folder beside it outside every root, and the node's data folder
// inside the home.
class FileServiceTest : public ::testing::Test {
 protected:
  // The member initialisers run before this body, so files_ is already built while home_ does not
  // exist on disk yet. The roots and hidden places must therefore work for folders that appear
  // later.
  FileServiceTest() {
    put(home_ / "notes.txt", "hello notes");
    put(home_ / "Shared" / "a.txt", "a");
    put(home_ / ".local/share/varnel-node/devices.json", "{}");
    put(outside_ / "secret.txt", "outside");
  }
  // Hides the data folder, which lies below the home root: without the third argument devices.json
  // would be served like other files there.
  FileService make() {
    return FileService(FileService::defaultRoots(home_.string()), FileService::kMaxReadBytes,
                       {(home_ / ".local/share/varnel-node").string()});
  }

  // Declaration order matters from here to files_: each member is initialised from the ones above
  // it, and make() reads home_.
  TempFolder temp_{"varnel-files"};
  // Made canonical because results are compared as strings with resolved paths; a temporary folder
  // reached through a link would otherwise never match.
  fs::path top_ = PathCanon::canonical(temp_.path().string());
  fs::path home_ = top_ / "home";
  fs::path outside_ = top_ / "outside";
  FileService files_ = make();
};

// A path that does not exist yet is still admitted when it would lie inside a root, since a write
// has to be able to name a new file.
TEST_F(FileServiceTest, ResolveAdmitsRootsAndWorkspacesOnly) {
  struct Case {
    std::string path;
    std::optional<Kind> problem;
  };
  // "C:" has no slash after the drive and so is not absolute, while "C:\" is absolute and merely
  // outside. The "/homework" case starts with the text of "/home", so a root has to match up to a
  // whole path component.
  const Case cases[] = {
      {home_.string(), std::nullopt},
      {(home_ / "Shared/../notes.txt").string(), std::nullopt},
      {(home_ / "missing/new.txt").string(), std::nullopt},
      {top_.string() + "/homework", Kind::OutsideRoots},  // a sibling with the root's prefix
      {(outside_ / "secret.txt").string(), Kind::OutsideRoots},
      {(home_ / "../outside/secret.txt").string(), Kind::OutsideRoots},
      {(home_ / ".local/share/varnel-node/devices.json").string(), Kind::OutsideRoots},
      {"notes.txt", Kind::NotAbsolute},
      {"", Kind::NotAbsolute},
      {"C:", Kind::NotAbsolute},
      {"C:\\", Kind::OutsideRoots},
      {"/", Kind::OutsideRoots},
  };
  // The trace names the path in a failure, as the cases share the same checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = files_.resolve(c.path);
    if (c.problem) {
      ASSERT_TRUE(resolved.isError());
      EXPECT_EQ(resolved.error().kind, *c.problem);
    } else {
      EXPECT_TRUE(resolved.isOk());
    }
  }
  // A workspace admits the same path the table above saw refused.
  files_.workspaces().set({outside_.string()});
  EXPECT_EQ(files_.resolve((outside_ / "secret.txt").string()).value(), (outside_ / "secret.txt").string());
  // Copies share the sets.
  FileService copy = files_;
  // Emptying the copy's set takes the workspace away from files_ too, so the path is refused again
  // through the first object.
  copy.workspaces().set({});
  EXPECT_TRUE(files_.resolve((outside_ / "secret.txt").string()).isError());
}

// The agent CLI's sign-in and its sessions' key files, and the node's settings folder, sit
// inside the home root: they are neither served nor named, not even in a tree's left-out list.
TEST_F(FileServiceTest, HiddenPlacesAreNeitherServedNorNamed) {
  const fs::path agent = home_ / ".claude";
  put(agent / ".credentials.json", "{\"token\":\"secret\"}");
  put(agent / "sessions" / ("4242." + std::string(64, 'a') + ".key"), "key");
  put(agent / "sessions" / "4242.json", "{}");
  put(agent / "settings.json", "{}");
  put(home_ / "run" / "varnel-hooks-1-abcd" / "route.json", "{\"secret\":1}");
  // A link inside a hidden folder. A tree reports links it leaves out, which would give away the
  // folder's name.
  fs::create_symlink(home_ / "notes.txt", agent / "sessions" / "link");
  // Hides one single file and two folders. The node's data folder is not among them, which is why
  // devices.json shows up in the tree further down.
  FileService files(FileService::defaultRoots(home_.string()), FileService::kMaxReadBytes,
                    {(agent / ".credentials.json").string(), (agent / "sessions").string(),
                     (home_ / "run" / "varnel-hooks-1-abcd").string()});
  // Covers a file hidden by its own path and files hidden by a folder above them, through both
  // ways of reading.
  for (const fs::path& secret : {agent / ".credentials.json", agent / "sessions" / "4242.json",
                                 home_ / "run" / "varnel-hooks-1-abcd" / "route.json"}) {
    SCOPED_TRACE(secret.string());
    EXPECT_EQ(files.readRange(secret.string(), 0, 100).error().kind, Kind::OutsideRoots);
    EXPECT_EQ(files.read(secret.string()).error().kind, Kind::OutsideRoots);
  }
  EXPECT_EQ(files.tree((agent / "sessions").string(), true).error().kind, Kind::OutsideRoots);
  // Hiding .credentials.json leaves its neighbours in the same folder readable.
  EXPECT_TRUE(files.read((agent / "settings.json").string()).isOk());

  auto listed = files.list(agent.string());
  ASSERT_TRUE(listed.isOk());
  std::vector<std::string> names;
  for (const auto& entry : listed.value()) names.push_back(entry.name);
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});  // never "sessions"
  // Listing the parent of a hidden folder succeeds and comes back empty, so the answer does not
  // tell that something was held back.
  auto run = files.list((home_ / "run").string());
  ASSERT_TRUE(run.isOk());
  EXPECT_TRUE(run.value().empty());

  // Tree paths are relative to the folder asked for and come in byte order: '.' sorts before 'S',
  // and 'S' before 'n'.
  auto tree = files.tree(home_.string(), true);
  ASSERT_TRUE(tree.isOk());
  std::vector<std::string> paths;
  for (const auto& file : tree.value().files) paths.push_back(file.path);
  EXPECT_EQ(paths, (std::vector<std::string>{".claude/settings.json", ".local/share/varnel-node/devices.json",
                                             "Shared/a.txt", "notes.txt"}));
  EXPECT_TRUE(tree.value().skipped.empty());  // the link below sessions is not named either
  // The counter-check: with nothing hidden the same link is reported, so the empty list above
  // comes from hiding and not from links being ignored.
  auto unhidden = FileService(FileService::defaultRoots(home_.string()), FileService::kMaxReadBytes)
                      .tree(home_.string(), true);
  EXPECT_EQ(unhidden.value().skipped, (std::vector<std::string>{".claude/sessions/link (링크)"}));
}

// The kernel opens "//home/me" and "///home/me" as "/home/me": each is judged as that path, so
// the hidden places stay hidden however many slashes lead, and the roots admit it as usual.
TEST_F(FileServiceTest, LeadingSlashesAreTheRoot) {
  // The widest reach a peer can have, so a refusal below can only come from the hidden places.
  const auto anywhere = FileService::Reach::fromPeer(true, home_.string());
  // Drops the path's own leading slash so that lead alone decides how many there are: "//" +
  // "home/x" gives "//home/x".
  const std::string data = (home_ / ".local/share/varnel-node").string().substr(1);
  for (const std::string lead : {"/", "//", "///", "////"}) {
    SCOPED_TRACE(lead);
    auto read = files_.readRange(lead + data + "/devices.json", 0, 5, anywhere);
    // The streamed value is evaluated only when the check fails, which is just when read holds a
    // value.
    ASSERT_TRUE(read.isError()) << read.value().data;
    EXPECT_EQ(read.error().kind, Kind::OutsideRoots);
    auto hidden = files_.tree(lead + data, true, anywhere);
    ASSERT_TRUE(hidden.isError());
    EXPECT_EQ(hidden.error().kind, Kind::OutsideRoots);
    // Asked without a reach, so the home root has to admit the many-slashed path by itself.
    auto listed = files_.list(lead + (home_ / ".local/share").string().substr(1));
    ASSERT_TRUE(listed.isOk());
    EXPECT_TRUE(listed.value().empty());  // the data folder is not named
    auto tree = files_.tree(lead + home_.string().substr(1), true, anywhere);
    ASSERT_TRUE(tree.isOk());
    for (const auto& file : tree.value().files) EXPECT_FALSE(file.path.starts_with(".local")) << file.path;
    // The resolved path has one leading slash whichever lead was given.
    EXPECT_EQ(files_.resolve(lead + (home_ / "notes.txt").string().substr(1)).value(), (home_ / "notes.txt").string());
  }
}

// Home and each `--root` stand in for fixed drives: "/" is never one.
TEST_F(FileServiceTest, TheWholeDiskIsNeverARoot) {
  // Of the two roots given, "/" is dropped and the home stays.
  FileService files({"/", home_.string()}, FileService::kMaxReadBytes);
  EXPECT_EQ(files.roots(), (std::vector<std::string>{home_.string()}));
  // With "/" as the sole entry no root is left, so an ordinary absolute path is refused, and so is
  // "/" itself.
  EXPECT_EQ(FileService({"/"}, 10).resolve("/etc/hostname").error().kind, Kind::OutsideRoots);
  EXPECT_EQ(FileService({"/"}, 10).resolve("/").error().kind, Kind::OutsideRoots);
}

// "HOME" really exists beside "home", so a comparison that ignored case would admit a different
// folder.
TEST_F(FileServiceTest, PathsCompareCaseSensitively) {
  fs::create_directories(home_.parent_path() / "HOME");
  EXPECT_EQ(files_.resolve((top_ / "HOME").string()).error().kind, Kind::OutsideRoots);
}

// Both directions count: a link inside the root that leads out is refused, and a link outside that
// leads in is admitted. The resolved value is the target's path, not the link's.
TEST_F(FileServiceTest, LinksAreJudgedByWhereTheyLead) {
  fs::create_symlink(outside_ / "secret.txt", home_ / "out-link");
  fs::create_symlink(home_ / "notes.txt", outside_ / "in-link");
  EXPECT_EQ(files_.resolve((home_ / "out-link").string()).error().kind, Kind::OutsideRoots);
  EXPECT_EQ(files_.resolve((outside_ / "in-link").string()).value(), (home_ / "notes.txt").string());
}

// A link inside the home to the node's data folder, and a path that reaches it behind a
// component whose links cannot be followed (too long, a loop) or behind a missing one: judged
// on its text, ".." would cancel that component and leave "into/devices.json", inside the home.
TEST_F(FileServiceTest, PathsWhoseLinksCannotBeFollowedReachNothing) {
  const fs::path data = home_ / ".local/share/varnel-node";
  fs::create_directory_symlink(data, home_ / "into");
  // Points at itself, so following it ends in an error and never reaches a file.
  fs::create_symlink(home_ / "loop", home_ / "loop");
  // Longer than the 255 bytes common file systems allow for one name, so the lookup itself fails.
  const std::string tooLong(300, 'a');
  struct Case {
    std::string name;
    std::string before;  // what stands before "/../into"
    Kind kind;
  };
  // The kinds differ by how far the judging gets: a lookup that fails outright is Other, while a
  // missing component or a file used as a folder still leads to a verdict, and that verdict is
  // outside the roots.
  const std::vector<Case> cases = {
      {"a component too long", (home_ / tooLong).string(), Kind::Other},
      {"a loop of links", (home_ / "loop").string(), Kind::Other},
      {"a missing component", (home_ / "missing").string(), Kind::OutsideRoots},
      {"a file as a folder", (home_ / "notes.txt").string(), Kind::OutsideRoots},
  };
  // Writing, making, listing and reading have to agree on the same kind; one that judged the path
  // differently would be a way to the data folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string into = c.before + "/../into";
    EXPECT_EQ(files_.write(into + "/devices.json", "replaced").error().kind, c.kind);
    EXPECT_EQ(files_.makeDirectory(into + "/made").error().kind, c.kind);
    EXPECT_EQ(files_.list(into).error().kind, c.kind);
    EXPECT_EQ(files_.tree(into, true).error().kind, c.kind);
    EXPECT_EQ(files_.read(into + "/devices.json").error().kind, c.kind);
    EXPECT_EQ(files_.readRange(into + "/devices.json", 0, 10).error().kind, c.kind);
  }
  // The detail carries the failed system call and its message, which tells this refusal from other
  // causes of Kind::Other.
  EXPECT_EQ(files_.read((home_ / tooLong).string()).error().detail, "realpath: File name too long");
  // Looked at after all the refused calls: the data file keeps its first content, and no new entry
  // landed in the data folder or in the home.
  EXPECT_EQ(base::readWholeFile(data / "devices.json").value(), "{}");
  EXPECT_FALSE(fs::exists(data / "made"));
  EXPECT_FALSE(fs::exists(home_ / "devices.json"));
}

// Writes and new folders go into the folder that was judged, opened without passing a link:
// a link met there was put in the way since, and is refused (base::openFolder's own test).
TEST_F(FileServiceTest, WritesReplaceFilesNeverLinksOrFolders) {
  fs::create_symlink(outside_ / "secret.txt", home_ / "out-link");
  // Points at a name inside the home that does not exist, so the place it leads to is not what
  // gets it refused.
  fs::create_symlink(home_ / "gone", home_ / "dangling");
  EXPECT_EQ(files_.write((home_ / "out-link").string(), "x").error().kind, Kind::OutsideRoots);
  // There is no loop here: an open that must not follow links reports a link with this same error.
  EXPECT_EQ(files_.write((home_ / "dangling").string(), "x").error().detail, "open: Too many levels of symbolic links");
  // The link now stands as the parent folder, which is refused as well for files and for new
  // folders.
  EXPECT_EQ(files_.write((home_ / "dangling" / "x").string(), "x").error().kind, Kind::Other);
  EXPECT_EQ(files_.makeDirectory((home_ / "dangling" / "x").string()).error().kind, Kind::Other);
  EXPECT_EQ(files_.write((home_ / "Shared").string(), "x").error().detail, "open: Is a directory");
  // Following the link would have created "gone", and replacing the link would have turned it into
  // a regular file; neither happened.
  EXPECT_FALSE(fs::exists(home_ / "gone"));
  EXPECT_TRUE(fs::is_symlink(home_ / "dangling"));
  EXPECT_EQ(base::readWholeFile(outside_ / "secret.txt").value(), "outside");
  ASSERT_TRUE(files_.write((home_ / "fresh.txt").string(), "fresh").isOk());
  EXPECT_EQ(base::readWholeFile(home_ / "fresh.txt").value(), "fresh");
  // A new file gets mode 0644. Replacing an existing one keeps its mode, which
  // TreesWritesAndFolders checks with 0600.
  EXPECT_EQ(fs::status(home_ / "fresh.txt").permissions() & fs::perms::all, fs::perms(0644));
}

// A hard link has the hidden file's device and inode under a name inside the root.
TEST_F(FileServiceTest, HardLinksToHiddenFilesAreRefused) {
  const fs::path data = home_ / ".local/share/varnel-node";
  const fs::path credentials = home_ / ".claude" / ".credentials.json";
  put(credentials, "{\"token\":\"secret\"}");
  // Two folders below the hidden one, so comparing only the hidden folder's direct entries would
  // miss it.
  put(data / "crash" / "deep" / "admin.secret", "0123");
  put(home_ / "a.txt", "plain");
  // One hidden folder and one hidden file, since a hard link can be made to a file of either.
  FileService files(FileService::defaultRoots(home_.string()), FileService::kMaxReadBytes,
                    {data.string(), credentials.string()});
  // A hard link has no target to follow: its resolved path stays inside the home, so the path
  // alone cannot reveal it.
  fs::create_hard_link(data / "devices.json", home_ / "devices-copy.json");
  fs::create_hard_link(data / "crash" / "deep" / "admin.secret", home_ / "Shared" / "secret.txt");
  fs::create_hard_link(credentials, home_ / "creds.json");
  fs::create_hard_link(home_ / "a.txt", home_ / "b.txt");  // two names, none hidden
  // The three ways to reach the bytes must refuse alike, openRange included, which takes an offset
  // past the start here.
  for (const fs::path& link : {home_ / "devices-copy.json", home_ / "Shared" / "secret.txt", home_ / "creds.json"}) {
    SCOPED_TRACE(link.string());
    EXPECT_EQ(files.read(link.string()).error().kind, Kind::OutsideRoots);
    EXPECT_EQ(files.readRange(link.string(), 0, 10).error().kind, Kind::OutsideRoots);
    EXPECT_EQ(files.openRange(link.string(), 1, 10).error().kind, Kind::OutsideRoots);
  }
  // A link count of two is no reason to refuse; only sharing a file with a hidden place is.
  EXPECT_EQ(files.read((home_ / "b.txt").string()).value().data, "plain");
  // Two bytes from offset 1 of "plain" are "la".
  EXPECT_EQ(files.readRange((home_ / "a.txt").string(), 1, 2).value().data, "la");
}

// What a range's open answers for each kind of thing at the path: a missing file or a
// folder is not found, a FIFO (never opened to wait on a writer) another failure, and a file
// gives the size and change time of the very file opened.
TEST_F(FileServiceTest, ARangeOpensRegularFilesOnlyAndDatesThem) {
  ASSERT_EQ(::mkfifo((home_ / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::optional<Kind> problem;
  };
  const Case cases[] = {
      {"missing.txt", Kind::NotFound},
      {"Shared", Kind::NotFound},
      {"missing/inner.txt", Kind::NotFound},
      {"pipe", Kind::Other},
      {"notes.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Offset 6 of the 11 bytes in "hello notes" leaves 5, so the 100 asked for shrinks to a count
    // of 5.
    auto opened = files_.openRange((home_ / c.name).string(), 6, 100);
    if (c.problem) {
      ASSERT_TRUE(opened.isError());
      EXPECT_EQ(opened.error().kind, *c.problem);
      continue;
    }
    ASSERT_TRUE(opened.isOk());
    struct stat info {};
    ASSERT_EQ(::stat((home_ / c.name).c_str(), &info), 0);
    EXPECT_EQ(opened.value().total, info.st_size);
    // The change time is one number of nanoseconds since the epoch. The seconds are widened to 64
    // bits before multiplying, as the product would overflow a 32-bit type.
    EXPECT_EQ(opened.value().modified,
              static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec);
    EXPECT_EQ(opened.value().start, 6);
    EXPECT_EQ(opened.value().count, 5);
  }
}

// The system reads a path only up to a NUL: "notes.txt\0.png" would be notes.txt.
TEST_F(FileServiceTest, APathWithANulIsNoPath) {
  // The NUL is added as a counted string, because a literal holding one would be cut there when
  // turned into std::string.
  const std::string cut = (home_ / "notes.txt").string() + std::string(1, '\0') + ".png";
  const std::string folder = home_.string() + std::string(1, '\0') + "/Shared";
  EXPECT_EQ(files_.read(cut).error().kind, Kind::NotAbsolute);
  EXPECT_EQ(files_.readRange(cut, 0, 5).error().kind, Kind::NotAbsolute);
  // A reach that allows the whole disk does not help either: the path is turned down for its form
  // before its place matters.
  EXPECT_EQ(files_.readRange(cut, 0, 5, FileReach::fromPeer(true, home_.string())).error().kind, Kind::NotAbsolute);
  EXPECT_EQ(files_.write(cut, "x").error().kind, Kind::NotAbsolute);
  EXPECT_EQ(files_.makeDirectory(folder).error().kind, Kind::NotAbsolute);
  EXPECT_EQ(files_.list(folder).error().kind, Kind::NotAbsolute);
  EXPECT_EQ(files_.tree(folder, true).error().kind, Kind::NotAbsolute);
  // Attaching the very same string does not make it readable.
  files_.attached().set({cut});
  EXPECT_EQ(files_.read(cut).error().kind, Kind::NotAbsolute);
  // Had the path been cut at the NUL, the write above would have replaced this file with "x".
  EXPECT_EQ(base::readWholeFile(home_ / "notes.txt").value(), "hello notes");
}

// An attachment opens one file for reading and nothing around it: not its folder, not a write to
// it, not a neighbour.
TEST_F(FileServiceTest, AttachedFilesAreReadableAloneAndOnlyWhileAttached) {
  const std::string secret = (outside_ / "secret.txt").string();
  EXPECT_EQ(files_.read(secret).error().kind, Kind::OutsideRoots);
  files_.attached().set({secret});
  EXPECT_EQ(files_.read(secret).value().data, "outside");
  // Three bytes from offset 2 of "outside" are "tsi".
  EXPECT_EQ(files_.readRange(secret, 2, 3).value().data, "tsi");
  EXPECT_EQ(files_.list(outside_.string()).error().kind, Kind::OutsideRoots);
  EXPECT_EQ(files_.write(secret, "x").error().kind, Kind::OutsideRoots);
  // This file does not exist, yet the answer is outside the roots and not "not found", so a caller
  // cannot probe which names exist.
  EXPECT_EQ(files_.read((outside_ / "other.txt").string()).error().kind, Kind::OutsideRoots);
  // An empty set withdraws the attachment at once, on the same service object.
  files_.attached().set({});
  EXPECT_EQ(files_.read(secret).error().kind, Kind::OutsideRoots);
}

TEST_F(FileServiceTest, PeersReachHomeRelativePathsAndGrants) {
  const std::string secret = (outside_ / "secret.txt").string();
  // A peer that is not allowed anywhere: it has the home and whatever was granted to its id.
  const auto closed = FileService::Reach::fromPeer(false, home_.string(), "nodekey:b");
  // For a peer, "~/" and a bare name both start at the home, whereas resolve() turns down
  // "notes.txt" as not absolute.
  EXPECT_EQ(files_.readRange("~/notes.txt", 0, 5, closed).value().data, "hello");
  EXPECT_EQ(files_.readRange("notes.txt", 6, 100, closed).value().data, "notes");
  EXPECT_EQ(files_.readRange(secret, 0, 5, closed).error().kind, Kind::OutsideRoots);
  // The same file opens once the first argument is true, so the refusal above came from the reach.
  EXPECT_EQ(files_.readRange(secret, 0, 5, FileService::Reach::fromPeer(true, home_.string())).value().data,
            "outsi");
  // A grant covers its path and everything below it, not a sibling with its prefix.
  files_.sending().set("copy-1", "nodekey:b", {outside_.string()});
  EXPECT_TRUE(files_.readRange(secret, 0, 5, closed).isOk());
  // "/outsider.txt" begins with the text of the granted "/outside" but is no path below it.
  EXPECT_FALSE(files_.sending().contains(top_.string() + "/outsider.txt", "nodekey:b"));
  // An empty list ends the grant that was set under the same transfer and id.
  files_.sending().set("copy-1", "nodekey:b", {});
  EXPECT_TRUE(files_.readRange(secret, 0, 5, closed).isError());
  // Even a peer allowed anywhere never reads the node's own data.
  EXPECT_EQ(files_
                .readRange((home_ / ".local/share/varnel-node/devices.json").string(), 0, 5,
                           FileService::Reach::fromPeer(true, home_.string()))
                .error()
                .kind,
            Kind::OutsideRoots);
}

// A grant is the receiving PC's alone, and it is judged where the path leads: a third PC,
// a peer without an id, a ".." out of the granted folder and a link inside it that points
// out of it all read as outside the roots.
TEST_F(FileServiceTest, SendingGrantsAreThePeersOwnAndStayInsideTheirFolder) {
  put(outside_ / "granted" / "a.txt", "granted");
  put(outside_ / "other.txt", "other");
  // The link itself lies in the granted folder and its target beside it, so judging the link's own
  // path would let the target through.
  fs::create_symlink(outside_ / "other.txt", outside_ / "granted" / "away.txt");
  files_.sending().set("copy-1", "nodekey:b", {(outside_ / "granted").string()});
  // Keeps the reach closed and varies only the peer's id, so the grant alone decides each case.
  const auto reachOf = [&](std::string machine) {
    return FileService::Reach::fromPeer(false, home_.string(), std::move(machine));
  };
  struct Case {
    std::string path;
    std::string machine;
    std::optional<std::string> data;  // nothing: refused as outside the roots
  };
  // The first three cases ask for one path with three ids. The last two use the right id, but both
  // lead to other.txt, one through ".." and one through the link.
  const Case cases[] = {
      {(outside_ / "granted/a.txt").string(), "nodekey:b", "granted"},
      {(outside_ / "granted/a.txt").string(), "nodekey:c", std::nullopt},
      {(outside_ / "granted/a.txt").string(), "", std::nullopt},
      {(outside_ / "granted/../other.txt").string(), "nodekey:b", std::nullopt},
      {(outside_ / "granted/away.txt").string(), "nodekey:b", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " for " + c.machine);
    auto read = files_.readRange(c.path, 0, 100, reachOf(c.machine));
    if (c.data) {
      ASSERT_TRUE(read.isOk());
      EXPECT_EQ(read.value().data, *c.data);
    } else {
      ASSERT_TRUE(read.isError());
      EXPECT_EQ(read.error().kind, Kind::OutsideRoots);
    }
  }
  // The tree of the granted folder is the receiving PC's too.
  EXPECT_TRUE(files_.tree((outside_ / "granted").string(), false, reachOf("nodekey:b")).isOk());
  EXPECT_EQ(files_.tree((outside_ / "granted").string(), false, reachOf("nodekey:c")).error().kind,
            Kind::OutsideRoots);
  // Ending one transfer's grant leaves another transfer's to the same PC.
  files_.sending().set("copy-2", "nodekey:b", {(outside_ / "other.txt").string()});
  files_.sending().set("copy-1", "nodekey:b", {});
  EXPECT_TRUE(files_.readRange((outside_ / "granted/a.txt").string(), 0, 5, reachOf("nodekey:b")).isError());
  EXPECT_EQ(files_.readRange((outside_ / "other.txt").string(), 0, 5, reachOf("nodekey:b")).value().data, "other");
}

TEST_F(FileServiceTest, RangedReadsClampToTheFileAndToEightMebibytes) {
  const std::string notes = (home_ / "notes.txt").string();
  // Starting past the end is no error: the data is empty and total still gives the file's 11
  // bytes, so a reader can tell it is done.
  auto past = files_.readRange(notes, 100, 10);
  EXPECT_EQ(past.value().data, "");
  EXPECT_EQ(past.value().total, 11);
  // A negative offset counts as 0 and leaves the length as asked; a negative length reads nothing.
  EXPECT_EQ(files_.readRange(notes, -5, 5).value().data, "hello");
  EXPECT_EQ(files_.readRange(notes, 0, -1).value().data, "");
  EXPECT_EQ(files_.readRange(notes, 0, 5).value().contentType, "text/plain; charset=utf-8");

  const fs::path big = home_ / "big.bin";
  // Ten bytes over the largest range, so that one range cannot hold the whole file and a second
  // one has 10 bytes left.
  put(big, std::string(FileService::kMaxRangeBytes + 10, 'z'));
  // Asks for 20 MiB and gets the largest range without an error, so a caller has to go by the size
  // it received.
  EXPECT_EQ(files_.readRange(big.string(), 0, 20 << 20).value().data.size(),
            static_cast<size_t>(FileService::kMaxRangeBytes));
  // The limit of 16 bytes applies to whole-file reads alone: read() refuses the file as too large,
  // while a range from kMaxRangeBytes returns the last 10 bytes.
  FileService small({home_.string()}, 16);
  EXPECT_EQ(small.read(big.string()).error().kind, Kind::TooLarge);
  EXPECT_EQ(small.readRange(big.string(), FileService::kMaxRangeBytes, 100).value().data.size(), 10u);
  EXPECT_EQ(files_.readRange(home_.string(), 0, 1).error().kind, Kind::NotFound);
  EXPECT_EQ(files_.readRange((home_ / "missing").string(), 0, 1).error().kind, Kind::NotFound);
}

// A pull compares the stamp of each piece with the first one's to tell a rewritten file.
TEST_F(FileServiceTest, RangedReadsCarryTheFilesModificationStamp) {
  const std::string notes = (home_ / "notes.txt").string();
  // utimensat takes the access time first and the modification time second. The two differ in
  // their nanoseconds, so a stamp taken from the wrong one would end in 5 and not in 123456789.
  const timespec times[2] = {{1700000000, 5}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, notes.c_str(), times, 0), 0);
  EXPECT_EQ(files_.readRange(notes, 0, 5).value().modified, 1700000000123456789);
  EXPECT_EQ(files_.openRange(notes, 0, 5).value().modified, 1700000000123456789);
  // One second later with no nanoseconds: the next range of the same file must show the new stamp,
  // not a remembered one.
  const timespec later[2] = {{1700000001, 0}, {1700000001, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, notes.c_str(), later, 0), 0);
  EXPECT_EQ(files_.readRange(notes, 5, 5).value().modified, 1700000001000000000);
}

TEST_F(FileServiceTest, OnlyRegularFilesAreServed) {
  ASSERT_EQ(::mkfifo((home_ / "fifo").c_str(), 0600), 0);
  auto fifo = files_.readRange((home_ / "fifo").string(), 0, 10);  // never blocks
  ASSERT_TRUE(fifo.isError());
  EXPECT_EQ(fifo.error().kind, Kind::Other);
  EXPECT_TRUE(files_.read((home_ / "fifo").string()).isError());
  // With /dev as a root the path itself is admitted, so the refusal comes from the kind of file.
  // /dev/zero is a device that never reaches an end.
  FileService everything({"/dev"}, FileService::kMaxReadBytes);
  EXPECT_TRUE(everything.readRange("/dev/zero", 0, 10).isError());
  EXPECT_TRUE(files_.read(home_.string()).isError());  // a folder
}

TEST_F(FileServiceTest, ListingShowsTheNavigatedFolder) {
  fs::create_symlink(home_ / "Shared", home_ / "via-link");
  // Listed through a link and with a trailing slash: the entries keep the path the caller went by,
  // "via-link/a.txt" and not "Shared/a.txt", with a single slash between.
  auto entries = files_.list((home_ / "via-link").string() + "/");
  ASSERT_TRUE(entries.isOk());
  ASSERT_EQ(entries.value().size(), 1u);
  EXPECT_EQ(entries.value()[0].name, "a.txt");
  EXPECT_EQ(entries.value()[0].path, (home_ / "via-link" / "a.txt").string());
  EXPECT_EQ(entries.value()[0].size, 1);
  EXPECT_TRUE(entries.value()[0].modifiedAt.has_value());
  auto top = files_.list(home_.string()).value();
  EXPECT_EQ(top.front().name, "Shared");  // folders first, hidden items left out
  // A folder carries no size, whereas a.txt above reports its one byte.
  EXPECT_FALSE(top.front().size.has_value());
  EXPECT_TRUE(files_.list((home_ / "missing").string()).isError());
}

TEST_F(FileServiceTest, TreesWritesAndFolders) {
  auto tree = files_.tree((home_ / "Shared").string(), false);
  ASSERT_TRUE(tree.isOk());
  ASSERT_EQ(tree.value().files.size(), 1u);
  // Relative to the folder asked for, so "Shared" is not part of it.
  EXPECT_EQ(tree.value().files[0].path, "a.txt");
  // A tree of a regular file answers as not found, like a range of a folder does.
  EXPECT_EQ(files_.tree((home_ / "notes.txt").string(), false).error().kind, Kind::NotFound);

  const fs::path secret = home_ / "key.txt";
  put(secret, "old");
  // Set to 0600 before the write, so that a replacement made with the default mode for new files
  // would show.
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(files_.write(secret.string(), "new").isOk());
  EXPECT_EQ(base::readWholeFile(secret).value(), "new");
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);  // a 0600 file stays 0600
  EXPECT_TRUE(files_.write(home_.string(), "x").isError());

  ASSERT_TRUE(files_.makeDirectory((home_ / "made").string()).isOk());
  EXPECT_TRUE(fs::is_directory(home_ / "made"));
  // Only the last component is made: with "no" missing the call fails and does not create the
  // parent.
  EXPECT_TRUE(files_.makeDirectory((home_ / "no/parent").string()).isError());
  EXPECT_EQ(files_.makeDirectory((outside_ / "x").string()).error().kind, Kind::OutsideRoots);
}

TEST_F(FileServiceTest, RootsAreDedupedAndShownWithWslHomes) {
  // Five spellings come down to two roots: a trailing slash, the drive letter's case and the kind
  // of slash make no difference.
  FileService service({home_.string(), home_.string() + "/", "c:", "C:\\", "c:/"}, 10);
  EXPECT_EQ(service.roots(), (std::vector<std::string>{home_.string(), "C:/"}));
  EXPECT_EQ(service.resolve("D:\\").error().kind, Kind::OutsideRoots);
  // Drive paths come back with an upper-case letter and a forward slash.
  EXPECT_EQ(service.resolve("c:\\").value(), "C:/");
  // "c:/" is already a root and is not shown twice; the other entry is appended after the fixed
  // ones.
  service.extraRoots().set({"//wsl.localhost/Ubuntu/home/me", "c:/"});
  EXPECT_EQ(service.shownRoots(),
            (std::vector<std::string>{home_.string(), "C:/", "//wsl.localhost/Ubuntu/home/me"}));
  // A home of "/" gives no default root, in keeping with the rule that the whole disk is never
  // one.
  EXPECT_TRUE(FileService::defaultRoots("/").empty());
}

// The extension's case does not matter, and names without one, such as README and .bashrc, count
// as text. Archives fall to the generic binary type.
TEST(FileServiceContentType, ByExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"README", "text/plain; charset=utf-8"},   {"a.JPG", "image/jpeg"},
      {"a.7z", "application/octet-stream"},      {"page.html", "text/html; charset=utf-8"},
      {"x.tar.gz", "application/octet-stream"},  {".bashrc", "text/plain; charset=utf-8"},
      {"/a/b.mp4", "video/mp4"},                 {"s.svg", "image/svg+xml"},
  };
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(FileService::contentType(path), type);
  }
  // Active content is what a browser could run script from, which includes SVG although it is an
  // image type. A charset after the type does not get in the way.
  EXPECT_TRUE(FileService::isActiveContent("text/html; charset=utf-8"));
  EXPECT_TRUE(FileService::isActiveContent("image/svg+xml"));
  EXPECT_TRUE(FileService::isActiveContent("text/javascript; charset=utf-8"));
  EXPECT_FALSE(FileService::isActiveContent("image/png"));
}

TEST(FileServiceProblem, StatusesAndTexts) {
  // Outside the roots maps to 403, while a missing file maps to 400 and not to 404.
  EXPECT_EQ(FileService::Problem::of(Kind::OutsideRoots).httpStatus(), 403);
  EXPECT_EQ(FileService::Problem::of(Kind::NotFound).httpStatus(), 400);
  // One problem has two wordings: text() is Korean and shellText() English.
  EXPECT_EQ(FileService::Problem::of(Kind::OutsideRoots).text(), "허용한 폴더 밖이에요");
  EXPECT_EQ(FileService::Problem::of(Kind::OutsideRoots).shellText(),
            "outside the folders Varnel may read on that PC");
  // For other failures the shell text ends with the underlying error's message.
  EXPECT_EQ(FileService::Problem::other(base::Error::fromMessage("boom")).shellText(), "could not read it: boom");
}

// Root passes file permission checks, so nothing here would be refused to it. Run as root, the
// test starts itself again as an unprivileged user and leaves the checks to that run.
TEST_F(FileServiceTest, UnreadableFilesAreErrorsForAnUnprivilegedUser) {
  if (::geteuid() == 0) {
    // Stops a rerun that is still root from starting yet another one.
    ASSERT_FALSE(test_support::isUnprivilegedRerun());
    const fs::path scratch = top_ / "unprivileged";
    fs::create_directories(scratch);
    // Another user needs the execute bit on top_ to pass through it to the scratch folder.
    fs::permissions(top_, fs::perms::others_exec, fs::perm_options::add);
    // Has to match this test's suite and name exactly, as it selects what the second run executes.
    test_support::expectPassesUnprivileged("FileServiceTest.UnreadableFilesAreErrorsForAnUnprivilegedUser",
                                           scratch);
    return;
  }
  fs::permissions(home_ / "notes.txt", fs::perms::none);
  auto refused = files_.readRange((home_ / "notes.txt").string(), 0, 5);
  ASSERT_TRUE(refused.isError());
  EXPECT_EQ(refused.error().kind, Kind::Other);
  EXPECT_NE(refused.error().detail.find("Permission denied"), std::string::npos);
  // Read and execute without write: the folder can be entered and listed, but no entry can be
  // created in it.
  fs::permissions(home_ / "Shared", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(files_.write((home_ / "Shared" / "b.txt").string(), "b").isError());
  // Gives write permission back, since without it an unprivileged user could not delete a.txt from
  // this folder.
  fs::permissions(home_ / "Shared", fs::perms::owner_all);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
