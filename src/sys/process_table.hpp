#pragma once
// The system's process table as /proc shows it: per process its id, its parent's id and
// its start time in whole seconds since the epoch.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace sys {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;      // 0 when the process has none
  std::uint64_t start_time = 0;  // seconds since the Unix epoch

  bool operator==(const ProcessInfo&) const = default;
};

// What one "/proc/<pid>/stat" line says: the id, the parent id and the start time in
// clock ticks after boot. The command name sits in parentheses and may hold anything,
// ")" and spaces included, so the fields are counted after its last ")".
struct StatFields {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::uint64_t start_ticks = 0;
};
std::optional<StatFields> parse_stat_line(std::string_view line);

// The "btime" line of "/proc/stat": the boot time in seconds since the epoch.
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat);

// A table that starts empty and loads either every process or one id at a time.
// Processes that end while being read are simply not in the table.
class ProcessTable {
 public:
  explicit ProcessTable(std::filesystem::path proc_root = "/proc");

  // Replaces the content with every running process, ordered by id.
  void load_all();
  // Loads or refreshes the one process; drops it from the table when it is gone.
  void load_one(std::uint32_t pid);

  const std::vector<ProcessInfo>& processes() const { return processes_; }
  const ProcessInfo* find(std::uint32_t pid) const;

 private:
  std::optional<ProcessInfo> read_process(std::uint32_t pid);
  std::optional<std::uint64_t> boot_time();

  std::filesystem::path root_;
  std::optional<std::uint64_t> boot_time_;
  std::uint64_t ticks_per_second_ = 100;
  std::vector<ProcessInfo> processes_;
};

}  // namespace sys
