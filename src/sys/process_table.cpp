/*
 * Reads a /proc-style tree under root_: the boot time comes from root_/stat and is cached after
 * the first success, and each process comes from root_/<pid>/stat. A start time is the boot time
 * plus the start ticks divided by the clock rate. load_all rebuilds processes_ sorted by id, and
 * load_one keeps that order by inserting at the upper bound, so it relies on a table that only
 * these two have filled. find scans linearly, and its pointer lasts only until the next load.
 */
#include "sys/process_table.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>

#include "sys/file.hpp"

namespace sys {

namespace {

// A stat line is a few hundred bytes; /proc/stat grows with the number of processors.
constexpr std::size_t kStatCap = std::size_t{64} * 1024;
constexpr std::size_t kProcStatCap = std::size_t{4} * 1024 * 1024;

// The whole text must be the number: "12a" stops at "a" and is rejected, and so is empty text.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The next space-separated field of `rest`, consumed.
std::string_view next_field(std::string_view& rest) {
  // Leading spaces are skipped; an empty answer means no field was left, which parse_stat_line
  // treats as a short line.
  auto start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  auto end = rest.find(' ');
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

}  // namespace

std::optional<StatFields> parse_stat_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) line.remove_suffix(1);
  // The name runs from the first " (" to the last ")": in "7 (a) b) S 1" the fields start after
  // "b)".
  auto open = line.find(" (");
  auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatFields out;
  auto pid = parse_number<std::uint32_t>(line.substr(0, open));
  if (!pid) return std::nullopt;
  out.pid = *pid;
  // After the name: state (field 3), parent (4), ... start time (22).
  std::string_view rest = line.substr(close + 1);
  for (int field = 3; field <= 22; ++field) {
    std::string_view value = next_field(rest);
    if (value.empty()) return std::nullopt;
    if (field == 4) {
      auto parent = parse_number<std::int64_t>(value);
      // Parsed as signed so that a negative parent fails; 0, for a process without a parent,
      // passes.
      if (!parent || *parent < 0 || *parent > UINT32_MAX) return std::nullopt;
      out.parent = static_cast<std::uint32_t>(*parent);
    } else if (field == 22) {
      auto ticks = parse_number<std::uint64_t>(value);
      if (!ticks) return std::nullopt;
      out.start_ticks = *ticks;
    }
  }
  return out;
}

// Takes the first line that starts with "btime ", either at the start of the text or after a
// newline: "btime 123" gives 123, and anything after the number fails.
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat) {
  std::size_t pos = 0;
  while (pos < proc_stat.size()) {
    auto end = proc_stat.find('\n', pos);
    std::string_view line = proc_stat.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.starts_with("btime ")) return parse_number<std::uint64_t>(line.substr(6));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

ProcessTable::ProcessTable(std::filesystem::path proc_root) : root_(std::move(proc_root)) {
  // sysconf answers -1 on failure, and the default of 100 ticks per second then stays.
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks > 0) ticks_per_second_ = static_cast<std::uint64_t>(ticks);
}

std::optional<std::uint64_t> ProcessTable::boot_time() {
  // Only a successful read is cached; after a failure the next call reads again.
  if (!boot_time_) {
    std::string text;
    if (read_file(root_ / "stat", text, kProcStatCap)) boot_time_ = parse_boot_time(text);
  }
  return boot_time_;
}

std::optional<ProcessInfo> ProcessTable::read_process(std::uint32_t pid) {
  auto boot = boot_time();
  if (!boot) return std::nullopt;
  std::string text;
  if (!read_file(root_ / std::to_string(pid) / "stat", text, kStatCap)) return std::nullopt;
  auto fields = parse_stat_line(text);
  if (!fields || fields->pid != pid) return std::nullopt;
  // Whole seconds, rounded down: a boot time of 1000 with 250 ticks at 100 per second gives 1002.
  return ProcessInfo{pid, fields->parent, *boot + fields->start_ticks / ticks_per_second_};
}

void ProcessTable::load_all() {
  processes_.clear();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root_.c_str()), &::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    auto pid = parse_number<std::uint32_t>(entry->d_name);
    // Entries that are not numbers, such as "." or "self", are skipped, and so is the id 0. A
    // process that ends before its stat is read is left out.
    if (!pid || *pid == 0) continue;
    if (auto info = read_process(*pid)) processes_.push_back(*info);
  }
  // readdir gives no order; the sort gives load_one's upper_bound a sorted table.
  std::sort(processes_.begin(), processes_.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
}

void ProcessTable::load_one(std::uint32_t pid) {
  auto it = std::find_if(processes_.begin(), processes_.end(), [pid](const auto& p) { return p.pid == pid; });
  auto info = read_process(pid);
  if (!info) {
    if (it != processes_.end()) processes_.erase(it);
  } else if (it != processes_.end()) {
    *it = *info;
  } else {
    // With ids 3 and 9 present, 5 goes before 9.
    processes_.insert(std::upper_bound(processes_.begin(), processes_.end(), pid,
                                       [](std::uint32_t id, const ProcessInfo& p) { return id < p.pid; }),
                      *info);
  }
}

const ProcessInfo* ProcessTable::find(std::uint32_t pid) const {
  for (const auto& p : processes_) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

}  // namespace sys
