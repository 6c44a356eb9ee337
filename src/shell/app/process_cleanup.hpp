#pragma once
// At exit nothing the application started may outlive it: every live descendant of the
// process is killed, children before their parents.
#include <cstdint>
#include <optional>
#include <vector>

#include "sys/process_table.hpp"

namespace shell {

struct SnapshotEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::uint64_t start_time = 0;
};

struct FoundProcess {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  bool operator==(const FoundProcess&) const = default;
};

// One entry per process of a loaded table, in the table's order.
std::vector<SnapshotEntry> process_snapshot(const sys::ProcessTable& table);

// The descendants of `root` in the snapshot, each after its parent. A process counts as
// a child only when it started no earlier than its parent (equal seconds do), so an id
// that names the parent but belonged to an older process leads nowhere. The root itself
// is never among them.
std::vector<FoundProcess> find_descendants(const std::vector<SnapshotEntry>& snapshot, std::uint32_t root);

// What the clean-up needs of the system, so that the walk can be driven by a fake.
class ProcessAccess {
 public:
  virtual ~ProcessAccess() = default;
  virtual std::vector<SnapshotEntry> snapshot() = 0;
  // The current state of one id, read afresh; nothing when no such process runs.
  virtual std::optional<SnapshotEntry> recheck(std::uint32_t pid) = 0;
  virtual void kill(std::uint32_t pid) = 0;  // SIGKILL; the result does not matter
};

// Kills each descendant found in one snapshot, last found first, after checking again
// that its id still names the process recorded (same start time). Never fails.
void kill_descendant_processes(std::uint32_t root, ProcessAccess& access);
// The same over the system's process table and kill(2).
void kill_descendant_processes(std::uint32_t root);

}  // namespace shell
