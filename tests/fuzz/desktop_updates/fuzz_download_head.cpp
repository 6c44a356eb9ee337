// A mirror's answer head, line by line as the transport hands it over, and what the
// download makes of it for a resumed request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "desktop_updates/content_range.hpp"
#include "desktop_updates/download.hpp"
#include "desktop_updates/limits.hpp"
#include "framework/updater/http_client.hpp"
#include "fuzz_require.hpp"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Two bytes of status, eight of the offset already on disk, then the head's lines; a
// length line "#<digits>" stands for the length the transport reports.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 10) return 0;
  std::uint16_t status;
  std::uint64_t offset;
  std::memcpy(&status, data, 2);
  std::memcpy(&offset, data + 2, 8);
  std::string_view rest(reinterpret_cast<const char*>(data) + 10, size - 10);

  framework::http::ResponseHead head;
  head.status = status % 1000;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    const std::string_view raw = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
    rest.remove_prefix(raw.size());
    if (raw.starts_with("#")) {
      std::uint64_t length = 0;
      for (const char c : raw.substr(1)) {
        if (c >= '0' && c <= '9') length = length * 10 + static_cast<std::uint64_t>(c - '0');
      }
      head.content_length = length;
      continue;
    }
    auto line = framework::http::parse_header_line(raw);
    if (line.kind == framework::http::HeaderLine::Kind::Field) {
      const auto& name = line.field.name;
      for (const char c : name) require(!(c >= 'A' && c <= 'Z'));
      require(name.empty() || (!blank(name.front()) && !blank(name.back())));
      require(name.find(':') == std::string::npos);
      head.headers.push_back(std::move(line.field));
    } else if (line.kind == framework::http::HeaderLine::Kind::Status) {
      head.headers.clear();
    }
  }

  const auto d = desktop_updates::judge_range_answer(head, offset);
  using Kind = desktop_updates::RangeDecision::Kind;
  if (d.kind == Kind::Write) {
    require(d.total >= 1 && d.total <= desktop_updates::kUpdateSizeCap);
    require(d.start < d.total);
    if (head.status == 200) require(d.start == 0 && head.content_length == d.total);
    if (head.status == 206) {
      require(d.start == offset);
      const auto range = desktop_updates::parse_content_range(*head.header("content-range"));
      require(range && range->total == d.total);
    }
    require(head.status == 200 || head.status == 206);
  } else if (d.kind == Kind::Discard) {
    require(head.status == 416);
  }
  return 0;
}
