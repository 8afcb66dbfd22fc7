#include "platform/process/process_containment.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "base/files/atomic_file.h"
#include "base/testing/eventually.h"
#include "base/testing/process_state.h"
#include "platform/process/process_spawner.h"

namespace varnel::platform {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;

using test_support::processRuns;

std::string fileText(const std::string& path) {
  auto text = base::readWholeFile(path);
  return text.isOk() ? text.releaseValue() : std::string();
}

// The parent of `pid` as /proc shows it; 0 when it has ended.
pid_t parentOf(pid_t pid) {
  const std::string text = fileText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// A process the test found, killed when the test leaves however it leaves (whoever its
// parent is by then reaps it).
struct KillAtEnd {
  pid_t pid = 0;
  ~KillAtEnd() {
    if (pid > 0 && processRuns(pid)) ::kill(pid, SIGKILL);
  }
};

enum class ChildState { StillRunning, AlreadyEnded };
// How the grandchild gets away: setsid from the child, or setsid from a subshell that ends
// at once (a double fork: its parent is gone while the child still runs).
enum class Escape { Setsid, DoubleFork };
// Whether the test process is a child subreaper while the case runs (as the node is):
// orphans then come to it instead of init.
enum class Orphans { ToInit, Adopted };

struct Case {
  const char* name;
  std::optional<ContainmentMode> mode;  // none: launched without a container
  ChildState child;
  bool grandchildEnds;
  Escape escape = Escape::Setsid;
  Orphans orphans = Orphans::ToInit;
};

// Turns this process into a child subreaper for one case, and back.
struct AdoptingOrphans {
  explicit AdoptingOrphans(bool on) : on(on) {
    if (on) {
      EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    }
  }
  ~AdoptingOrphans() {
    if (on) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  }
  bool on;
};

// A child starts a grandchild that leaves the child's session and process group with
// setsid, reports its pid and sleeps; ending the child's group must end the grandchild
// too, whether the child still runs or has already ended (the grandchild then an orphan),
// and whether orphans go to init or to this process.
TEST(ProcessContainment, EndingTheChildEndsAGrandchildThatCalledSetsid) {
  auto spawner = MUST(ProcessSpawner::create());
  const bool cgroups = ProcessContainment::create()->make().value()->kind() == ContainerKind::Cgroup;
  const auto marks = ContainmentMode::MarkedOrphansOnly;
  const Case cases[] = {
      {"no container: the grandchild escapes the group", std::nullopt, ChildState::StillRunning, false},
      {"cgroup, child running", ContainmentMode::Automatic, ChildState::StillRunning, true},
      {"cgroup, child ended", ContainmentMode::Automatic, ChildState::AlreadyEnded, true},
      {"marks, child running", marks, ChildState::StillRunning, true},
      {"marks, child ended", marks, ChildState::AlreadyEnded, true},
      {"marks, double fork", marks, ChildState::StillRunning, true, Escape::DoubleFork},
      {"marks, adopted, child running", marks, ChildState::StillRunning, true, Escape::Setsid, Orphans::Adopted},
      {"marks, adopted, child ended", marks, ChildState::AlreadyEnded, true, Escape::Setsid, Orphans::Adopted},
      {"marks, adopted, double fork", marks, ChildState::StillRunning, true, Escape::DoubleFork, Orphans::Adopted},
      {"marks, adopted, double fork, child ended", marks, ChildState::AlreadyEnded, true, Escape::DoubleFork,
       Orphans::Adopted},
  };
  int cgroupCases = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AdoptingOrphans adopting(c.orphans == Orphans::Adopted);
    std::shared_ptr<Container> container;
    if (c.mode) {
      container = MUST(ProcessContainment::create({.mode = *c.mode})->make());
      const bool wantsCgroup = *c.mode == ContainmentMode::Automatic;
      if (wantsCgroup && !cgroups) continue;  // counted below: never a silent pass
      EXPECT_EQ(container->kind(), wantsCgroup ? ContainerKind::Cgroup : ContainerKind::MarkedOrphans);
      cgroupCases += wantsCgroup ? 1 : 0;
    }
    const std::string escaper = "setsid sh -c 'echo $$; exec sleep 1000'";
    const std::string start = c.escape == Escape::Setsid ? escaper + " & " : "(" + escaper + " &); ";
    const std::string tail = c.child == ChildState::StillRunning ? "exec sleep 1000" : "exit 0";
    auto child = MUST(spawner->launch(
        {.program = "/bin/sh", .arguments = {"-c", start + tail}, .output = StreamMode::Pipe, .container = container}));
    UniqueFd out = child.takeOutput();
    const std::string line = test_support::readLineFrom(out.get());
    ASSERT_FALSE(line.empty());
    KillAtEnd grandchild{std::stoi(line)};
    ASSERT_TRUE(processRuns(grandchild.pid));
    // It left the child's session: the process group alone does not hold it.
    EXPECT_NE(::getpgid(grandchild.pid), child.group());
    if (container && container->kind() == ContainerKind::Cgroup) {
      const std::string folder = "varnel-" + container->mark().substr(container->mark().find('=') + 1);
      EXPECT_NE(fileText("/proc/" + std::to_string(grandchild.pid) + "/cgroup").find(folder),
                std::string::npos);
    }
    if (c.child == ChildState::AlreadyEnded) {
      EXPECT_EQ(MUST(child.wait()).code, 0);
    }
    if (c.escape == Escape::DoubleFork || c.child == ChildState::AlreadyEnded) {
      // Its parent has gone: it belongs to this process or to init now.
      ASSERT_TRUE(test_support::eventually([&] {
        const pid_t parent = parentOf(grandchild.pid);
        return c.orphans == Orphans::Adopted ? parent == ::getpid() : parent != ::getpid() && parent > 0;
      }));
    }
    if (container) {
      const auto members = container->members(child.pid());
      EXPECT_NE(std::find(members.begin(), members.end(), grandchild.pid), members.end());
    }

    MUST(child.terminateGroup(100ms));
    if (c.grandchildEnds) {
      // An adopted one is this process's to reap (the spawner's orphan pass).
      EXPECT_TRUE(test_support::eventually([&] {
        spawner->reapOrphans();
        return test_support::processReaped(grandchild.pid);
      }));
      if (container) {
        EXPECT_TRUE(container->members(child.pid()).empty());
      }
    } else {
      EXPECT_TRUE(processRuns(grandchild.pid));
    }
  }
  if (!cgroups) {
    std::cout << "[ NOTE ] no writable cgroup v2 tree here: only the marked-orphan way ran\n";
  } else {
    EXPECT_EQ(cgroupCases, 2);
  }
}

// Two containers' processes side by side, their orphans both adopted by this process or
// both gone to init: each container holds its own only, so ending one leaves the other's.
// Each is the first of a containment of its own, as the node has one for its sessions'
// terminals and one for the commands other PCs run.
TEST(ProcessContainment, AContainerHoldsOnlyItsOwnProcesses) {
  auto spawner = MUST(ProcessSpawner::create());
  for (const Orphans orphans : {Orphans::ToInit, Orphans::Adopted}) {
    SCOPED_TRACE(orphans == Orphans::Adopted ? "adopted" : "to init");
    const AdoptingOrphans adopting(orphans == Orphans::Adopted);
    struct Started {
      std::shared_ptr<Container> container;
      std::optional<Child> child;
      KillAtEnd orphan;
    };
    Started runs[2];
    for (Started& run : runs) {
      run.container = MUST(ProcessContainment::create({.mode = ContainmentMode::MarkedOrphansOnly})->make());
      run.child = MUST(spawner->launch({.program = "/bin/sh",
                                        .arguments = {"-c", "setsid sh -c 'echo $$; exec sleep 1000' & exit 0"},
                                        .output = StreamMode::Pipe,
                                        .container = run.container}));
      UniqueFd out = run.child->takeOutput();
      const std::string line = test_support::readLineFrom(out.get());
      ASSERT_FALSE(line.empty());
      run.orphan.pid = std::stoi(line);
      MUST(run.child->wait());
    }
    for (int own = 0; own < 2; ++own) {
      EXPECT_EQ(runs[own].container->members(runs[own].child->pid()), std::vector<pid_t>{runs[own].orphan.pid});
    }
    runs[0].child->signalGroup(SIGKILL);
    EXPECT_TRUE(test_support::eventually([&] {
      spawner->reapOrphans();
      return test_support::processReaped(runs[0].orphan.pid);
    }));
    EXPECT_TRUE(processRuns(runs[1].orphan.pid));
    runs[1].child->signalGroup(SIGKILL);
    EXPECT_TRUE(test_support::eventually([&] {
      spawner->reapOrphans();
      return test_support::processReaped(runs[1].orphan.pid);
    }));
  }
}

// A child that could not write itself into its cgroup (the folder went before it started)
// stays outside it with everything it starts: its container's mark still finds what it left
// running, whether that went to init or to this process, and a kill ends it. A container
// whose children all joined reads cgroup.procs alone, so this is what keeps the marks on.
TEST(ProcessContainment, AChildOutsideItsCgroupIsStillFoundByItsMark) {
  auto spawner = MUST(ProcessSpawner::create());
  auto containment = ProcessContainment::create();
  for (const Orphans orphans : {Orphans::ToInit, Orphans::Adopted}) {
    SCOPED_TRACE(orphans == Orphans::Adopted ? "adopted" : "to init");
    const AdoptingOrphans adopting(orphans == Orphans::Adopted);
    auto container = MUST(containment->make());
    if (container->kind() != ContainerKind::Cgroup) GTEST_SKIP() << "no writable cgroup v2 tree here";
    const std::string folder = "varnel-" + container->mark().substr(container->mark().find('=') + 1);
    ASSERT_EQ(::rmdir((*containment->cgroupParent() / folder).c_str()), 0);
    auto child = MUST(spawner->launch({.program = "/bin/sh",
                                       .arguments = {"-c", "setsid sh -c 'echo $$; exec sleep 1000' & exit 0"},
                                       .output = StreamMode::Pipe,
                                       .container = container}));
    UniqueFd out = child.takeOutput();
    const std::string line = test_support::readLineFrom(out.get());
    ASSERT_FALSE(line.empty());
    KillAtEnd orphan{std::stoi(line)};
    MUST(child.wait());
    EXPECT_EQ(fileText("/proc/" + std::to_string(orphan.pid) + "/cgroup").find(folder), std::string::npos);
    EXPECT_EQ(container->members(child.pid()), std::vector<pid_t>{orphan.pid});
    child.signalGroup(SIGKILL);
    EXPECT_TRUE(test_support::eventually([&] {
      spawner->reapOrphans();
      return test_support::processReaped(orphan.pid);
    }));
  }
}

// A container made ahead goes to one make() only (two children sharing one would end each
// other), the next make() makes its own, and one still waiting when its containment goes
// leaves no cgroup folder behind. Where containers are marks nothing is made ahead.
TEST(ProcessContainment, APreparedContainerIsHandedOutOnceAndGoesWithItsContainment) {
  namespace fs = std::filesystem;
  auto containment = ProcessContainment::create();
  if (!containment->cgroupParent() || MUST(containment->make())->kind() != ContainerKind::Cgroup)
    GTEST_SKIP() << "no writable cgroup v2 tree here";
  const fs::path parent = *containment->cgroupParent();
  auto folderOf = [&](const Container& container) {
    return parent / ("varnel-" + container.mark().substr(container.mark().find('=') + 1));
  };
  containment->prepare();
  containment->prepare();
  auto first = MUST(containment->make());
  auto second = MUST(containment->make());
  EXPECT_NE(first->mark(), second->mark());
  EXPECT_EQ(first->kind(), ContainerKind::Cgroup);
  EXPECT_TRUE(fs::is_directory(folderOf(*first)));
  EXPECT_TRUE(fs::is_directory(folderOf(*second)));

  containment->prepare();
  // This process's folders but the two handed out: the one waiting.
  const std::string ours = "varnel-" + std::to_string(::getpid()) + "-";
  std::vector<fs::path> ahead;
  for (const auto& entry : fs::directory_iterator(parent)) {
    if (entry.path().filename().string().starts_with(ours) && entry.path() != folderOf(*first) &&
        entry.path() != folderOf(*second))
      ahead.push_back(entry.path());
  }
  ASSERT_EQ(ahead.size(), 1u);
  containment.reset();
  EXPECT_FALSE(fs::exists(ahead.front()));

  auto marks = ProcessContainment::create({.mode = ContainmentMode::MarkedOrphansOnly});
  marks->prepare();
  EXPECT_EQ(MUST(marks->make())->kind(), ContainerKind::MarkedOrphans);
}

TEST(ProcessContainment, ContainersHaveDistinctMarksAndTheChildCarriesItsOwn) {
  auto containment = ProcessContainment::create({.mode = ContainmentMode::MarkedOrphansOnly});
  auto first = MUST(containment->make());
  auto second = MUST(containment->make());
  EXPECT_NE(first->mark(), second->mark());
  // Another containment of the same process too: its kill must not reach the first's.
  auto other = MUST(ProcessContainment::create({.mode = ContainmentMode::MarkedOrphansOnly})->make());
  EXPECT_NE(other->mark(), first->mark());
  EXPECT_NE(other->mark(), second->mark());
  EXPECT_TRUE(first->mark().starts_with("VARNEL_CONTAINER="));
  auto spawner = MUST(ProcessSpawner::create());
  // An inherited mark of the node's own is replaced, an explicit environment keeps the rest.
  for (const auto& environment :
       {std::optional<std::vector<std::string>>(),
        std::optional<std::vector<std::string>>({"KEEP=1", "VARNEL_CONTAINER=stale"})}) {
    auto child = MUST(spawner->launch({.program = "/bin/sh",
                                       .arguments = {"-c", "echo \"$VARNEL_CONTAINER|$KEEP\""},
                                       .environment = environment,
                                       .output = StreamMode::Pipe,
                                       .container = first}));
    UniqueFd out = child.takeOutput();
    const std::string id = first->mark().substr(first->mark().find('=') + 1);
    EXPECT_EQ(test_support::readLineFrom(out.get()), id + (environment ? "|1" : "|"));
    MUST(child.wait());
  }
}

TEST(ProcessContainment, OwnCgroupFolderIsACgroupV2Folder) {
  const auto folder = ProcessContainment::ownCgroupFolder();
  if (!folder) GTEST_SKIP() << "no cgroup v2 hierarchy on this machine";
  EXPECT_TRUE(std::filesystem::exists(*folder / "cgroup.procs")) << *folder;
}

}  // namespace
}  // namespace varnel::platform
