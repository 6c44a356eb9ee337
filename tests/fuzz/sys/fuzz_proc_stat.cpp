/*
 * Feeds any bytes to the stat-line and boot-time parsers; only a crash fails the run.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sys/process_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sys::parse_stat_line(text);
  (void)sys::parse_boot_time(text);
  return 0;
}
