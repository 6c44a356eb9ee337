#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "shell/app/process_cleanup.hpp"

extern char** environ;

using shell::FoundProcess;
using shell::SnapshotEntry;

namespace {

// A table in memory: the snapshot, what each re-check sees afterwards, and the kills.
class FakeProcesses : public shell::ProcessAccess {
 public:
  std::vector<SnapshotEntry> table;
  std::map<std::uint32_t, SnapshotEntry> later;  // the table at re-check time (default: as snapshot)
  bool changed_later = false;
  std::vector<std::uint32_t> killed;
  std::vector<std::uint32_t> rechecked;

  std::vector<SnapshotEntry> snapshot() override { return table; }
  std::optional<SnapshotEntry> recheck(std::uint32_t pid) override {
    rechecked.push_back(pid);
    if (changed_later) {
      auto it = later.find(pid);
      if (it == later.end()) return std::nullopt;
      return it->second;
    }
    for (const auto& e : table) {
      if (e.pid == pid) return e;
    }
    return std::nullopt;
  }
  void kill(std::uint32_t pid) override { killed.push_back(pid); }
};

constexpr std::uint32_t kRoot = 100;

}  // namespace

TEST(Descendants, WalkFollowsStartTimesAndNeverTheRoot) {
  struct Case {
    const char* what;
    std::vector<SnapshotEntry> table;
    std::vector<FoundProcess> found;
  };
  const Case cases[] = {
      {"same-second child is found, an older process naming the parent is not",
       {{1, 0, 10}, {kRoot, 1, 50}, {200, kRoot, 50}, {201, kRoot, 49}, {300, 201, 60}},
       {{200, 50}}},
      {"three generations, each after its parent",
       {{kRoot, 1, 50}, {400, 300, 53}, {300, 200, 52}, {200, kRoot, 51}},
       {{200, 51}, {300, 52}, {400, 53}}},
      {"a grandchild re-parented elsewhere is out of reach",
       {{1, 0, 10}, {kRoot, 1, 50}, {200, kRoot, 51}, {300, 1, 52}},
       {{200, 51}}},
      {"the root claimed as a descendant's child is skipped, the cycle ends",
       {{kRoot, 300, 50}, {200, kRoot, 50}, {300, 200, 50}},
       {{200, 50}, {300, 50}}},
      {"siblings in table order, the stack expands the last first",
       {{kRoot, 1, 50}, {201, kRoot, 51}, {202, kRoot, 51}, {301, 201, 52}, {302, 202, 52}},
       {{201, 51}, {202, 51}, {302, 52}, {301, 52}}},
      {"no root in the table: nothing", {{1, 0, 10}, {200, kRoot, 51}}, {}},
      {"no descendants", {{1, 0, 10}, {kRoot, 1, 50}, {200, 1, 51}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::find_descendants(c.table, kRoot), c.found) << c.what;
}

TEST(Descendants, KillsChildrenFirstAfterRecheckingEachId) {
  FakeProcesses p;
  p.table = {{kRoot, 1, 50}, {200, kRoot, 51}, {300, 200, 52}, {400, 300, 53}, {500, 1, 40}};
  shell::kill_descendant_processes(kRoot, p);
  EXPECT_EQ(p.killed, (std::vector<std::uint32_t>{400, 300, 200}));

  // Between the passes 300 ended and 400's id went to a newer process: neither is signalled.
  FakeProcesses q;
  q.table = p.table;
  q.changed_later = true;
  q.later = {{kRoot, {kRoot, 1, 50}}, {200, {200, kRoot, 51}}, {400, {400, 1, 70}}};
  shell::kill_descendant_processes(kRoot, q);
  EXPECT_EQ(q.rechecked, (std::vector<std::uint32_t>{400, 300, 200}));
  EXPECT_EQ(q.killed, (std::vector<std::uint32_t>{200}));

  FakeProcesses none;
  none.table = {{kRoot, 1, 50}, {500, 1, 40}};
  shell::kill_descendant_processes(kRoot, none);
  EXPECT_TRUE(none.rechecked.empty());
  EXPECT_TRUE(none.killed.empty());
}

namespace {

int pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits for the process behind the pidfd to end; false when it still runs after the bound.
bool ends(int fd, int bound_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, bound_ms) == 1;
}

bool still_runs(int fd) { return !ends(fd, 0); }

pid_t spawn_sh(const char* script, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  const char* argv[] = {"/bin/sh", "-c", script, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

pid_t read_pid(FILE* f) {
  long v = -1;
  return std::fscanf(f, "%ld", &v) == 1 ? static_cast<pid_t>(v) : -1;
}

}  // namespace

TEST(Descendants, RealTreeDiesAndUnrelatedProcessesStay) {
  // Unrelated: a sleeper whose parent shell has ended, so it is no descendant any more.
  int upipe[2];
  ASSERT_EQ(::pipe(upipe), 0);
  pid_t orphaner = spawn_sh("sleep 600 </dev/null >/dev/null 2>&1 & echo $!", upipe[1]);
  ASSERT_GT(orphaner, 0);
  ::close(upipe[1]);
  FILE* uf = ::fdopen(upipe[0], "r");
  pid_t unrelated = read_pid(uf);
  std::fclose(uf);
  int status = 0;
  ASSERT_EQ(::waitpid(orphaner, &status, 0), orphaner);
  ASSERT_GT(unrelated, 0);
  int unrelated_fd = pidfd(unrelated);
  ASSERT_GE(unrelated_fd, 0);

  // Child (sh) -> grandchild (sh) -> great-grandchild (sleep); the last two print their ids.
  int tpipe[2];
  ASSERT_EQ(::pipe(tpipe), 0);
  pid_t child = spawn_sh("/bin/sh -c 'echo $$; sleep 600 & echo $!; wait' & wait", tpipe[1]);
  ASSERT_GT(child, 0);
  ::close(tpipe[1]);
  FILE* tf = ::fdopen(tpipe[0], "r");
  pid_t grandchild = read_pid(tf);
  pid_t great = read_pid(tf);
  std::fclose(tf);
  ASSERT_GT(grandchild, 0);
  ASSERT_GT(great, 0);
  int grand_fd = pidfd(grandchild);
  int great_fd = pidfd(great);
  ASSERT_GE(grand_fd, 0);
  ASSERT_GE(great_fd, 0);

  shell::kill_descendant_processes(static_cast<std::uint32_t>(::getpid()));

  // Children go first, so the child shell may see its own wait end and exit by itself
  // before its turn comes: that it has ended is what counts, not how.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Killing is done when the call returns; the bound only keeps a failing test from hanging.
  EXPECT_TRUE(ends(grand_fd, 10000));
  EXPECT_TRUE(ends(great_fd, 10000));
  EXPECT_TRUE(still_runs(unrelated_fd));
  EXPECT_EQ(::kill(::getpid(), 0), 0);

  ::kill(unrelated, SIGKILL);
  ::close(unrelated_fd);
  ::close(grand_fd);
  ::close(great_fd);
}
