// The log is appended to by the shell but lies in the user's folder, where anything
// may replace it; its tail goes back to the page as JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fuzz_require.hpp"
#include "shell/diagnostics/frontend_reports.hpp"
#include "text/utf8.hpp"

// The first two bytes choose the limit, the rest is the file; the tail is what a read
// with that limit keeps of it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint16_t asked;
  std::memcpy(&asked, data, 2);
  const std::uint64_t limit = asked;
  const std::string_view file(reinterpret_cast<const char*>(data) + 2, size - 2);

  sys::Tail tail;
  tail.length = file.size();
  tail.bytes = std::string(file.substr(file.size() - std::min<std::size_t>(file.size(), limit)));
  const auto answer = shell::log_tail_answer("/logs/frontend.log", tail, limit);

  const auto& text = answer.at("text").get_ref<const std::string&>();
  require(text::is_valid_utf8(text));
  const bool truncated = answer.at("truncated").get<bool>();
  require(truncated == (file.size() > limit));
  if (!truncated) require(text == text::utf8_lossy(file));
  // The answer always serialises.
  require(!answer.dump().empty());
  return 0;
}
