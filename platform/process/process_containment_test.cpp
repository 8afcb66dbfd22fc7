#include "platform/process/process_containment.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>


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

// A process the test found, killed when the test leaves however it leaves (whoever its
// parent is by then reaps it).
struct KillAtEnd {
  pid_t pid = 0;
  ~KillAtEnd() {
    if (pid > 0 && processRuns(pid)) ::kill(pid, SIGKILL);
  }
};

enum class ChildState { StillRunning, AlreadyEnded };

struct Case {
  const char* name;
  std::optional<ContainmentMode> mode;  // none: launched without a container
  ChildState child;
  bool grandchildEnds;
};

// A child starts a grandchild that leaves the child's session and process group with
// setsid, reports its pid and sleeps; ending the child's group must end the grandchild
// too, whether the child still runs or has already ended (the grandchild then an orphan).
TEST(ProcessContainment, EndingTheChildEndsAGrandchildThatCalledSetsid) {
  auto spawner = MUST(ProcessSpawner::create());
  const bool cgroups = ProcessContainment::create()->make().value()->kind() == ContainerKind::Cgroup;
  const Case cases[] = {
      {"no container: the grandchild escapes the group", std::nullopt, ChildState::StillRunning, false},
      {"cgroup, child running", ContainmentMode::Automatic, ChildState::StillRunning, true},
      {"cgroup, child ended", ContainmentMode::Automatic, ChildState::AlreadyEnded, true},
      {"marks, child running", ContainmentMode::MarkedOrphansOnly, ChildState::StillRunning, true},
      {"marks, child ended", ContainmentMode::MarkedOrphansOnly, ChildState::AlreadyEnded, true},
  };
  int cgroupCases = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Container> container;
    if (c.mode) {
      container = MUST(ProcessContainment::create({.mode = *c.mode})->make());
      const bool wantsCgroup = *c.mode == ContainmentMode::Automatic;
      if (wantsCgroup && !cgroups) continue;  // counted below: never a silent pass
      EXPECT_EQ(container->kind(), wantsCgroup ? ContainerKind::Cgroup : ContainerKind::MarkedOrphans);
      cgroupCases += wantsCgroup ? 1 : 0;
    }
    const std::string tail = c.child == ChildState::StillRunning ? "wait" : "exit 0";
    auto child = MUST(spawner->launch(
        {.program = "/bin/sh",
         .arguments = {"-c", "setsid sh -c 'echo $$; exec sleep 1000' & " + tail},
         .output = StreamMode::Pipe,
         .container = container}));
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
    if (container) {
      const auto members = container->members(child.pid());
      EXPECT_NE(std::find(members.begin(), members.end(), grandchild.pid), members.end());
    }
    if (c.child == ChildState::AlreadyEnded) {
      EXPECT_EQ(MUST(child.wait()).code, 0);
    }

    MUST(child.terminateGroup(100ms));
    if (c.grandchildEnds) {
      EXPECT_TRUE(test_support::eventually([&] { return test_support::processReaped(grandchild.pid); }));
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

TEST(ProcessContainment, ContainersHaveDistinctMarksAndTheChildCarriesItsOwn) {
  auto containment = ProcessContainment::create({.mode = ContainmentMode::MarkedOrphansOnly});
  auto first = MUST(containment->make());
  auto second = MUST(containment->make());
  EXPECT_NE(first->mark(), second->mark());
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
