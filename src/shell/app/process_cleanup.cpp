/*
 * Finds the descendants of a process in one snapshot of the process table by a depth-first walk
 * from the root, then kills them in reverse order of discovery so children go before their
 * parents. System access sits behind ProcessAccess: SystemProcesses reads the table and sends
 * SIGKILL, while a fake can drive the same walk.
 */
#include "shell/app/process_cleanup.hpp"

#include <signal.h>
#include <sys/types.h>

#include <algorithm>

namespace shell {

std::vector<SnapshotEntry> process_snapshot(const sys::ProcessTable& table) {
  std::vector<SnapshotEntry> out;
  out.reserve(table.processes().size());
  for (const auto& p : table.processes()) out.push_back({p.pid, p.parent, p.start_time});
  return out;
}

std::vector<FoundProcess> find_descendants(const std::vector<SnapshotEntry>& snapshot, std::uint32_t root) {
  std::vector<FoundProcess> found;
  auto root_entry = std::find_if(snapshot.begin(), snapshot.end(), [root](const auto& e) { return e.pid == root; });
  // A root missing from the snapshot has no descendants to find.
  if (root_entry == snapshot.end()) return found;
  std::vector<FoundProcess> stack{{root, root_entry->start_time}};
  while (!stack.empty()) {
    const FoundProcess current = stack.back();
    stack.pop_back();
    for (const auto& e : snapshot) {
      // Skipped: non-children, the root itself, and entries older than their supposed parent. With
      // the parent started at 100, a child at 90 is skipped, one at 100 kept.
      if (e.parent != current.pid || e.pid == root || e.start_time < current.start_time) continue;
      // A pid already found is not pushed again, so a duplicate entry or a cycle in the parent
      // links cannot loop the walk.
      bool known = std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.pid == e.pid; });
      if (known) continue;
      found.push_back({e.pid, e.start_time});
      stack.push_back({e.pid, e.start_time});
    }
  }
  return found;
}

void kill_descendant_processes(std::uint32_t root, ProcessAccess& access) {
  const auto found = find_descendants(access.snapshot(), root);
  // Found lists each process after its parent, so walking it backwards kills children first.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    auto now = access.recheck(it->pid);
    // A process that has gone, or whose id now has another start time, is left alone.
    if (now && now->start_time == it->start_time) access.kill(it->pid);
  }
}

namespace {

class SystemProcesses final : public ProcessAccess {
 public:
  std::vector<SnapshotEntry> snapshot() override {
    sys::ProcessTable table;
    table.load_all();
    return process_snapshot(table);
  }
  std::optional<SnapshotEntry> recheck(std::uint32_t pid) override {
    sys::ProcessTable table;
    table.load_one(pid);
    const auto* p = table.find(pid);
    if (p == nullptr) return std::nullopt;
    return SnapshotEntry{p->pid, p->parent, p->start_time};
  }
  void kill(std::uint32_t pid) override { (void)::kill(static_cast<pid_t>(pid), SIGKILL); }
};

}  // namespace

void kill_descendant_processes(std::uint32_t root) {
  SystemProcesses system;
  kill_descendant_processes(root, system);
}

}  // namespace shell
