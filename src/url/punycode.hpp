// Punycode for labels longer than ICU agrees to encode or decode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace url::detail {

// Appends the Punycode form of `label` (without "xn--") to `out`. False, with `out`
// unspecified, when a delta would be larger than ICU's decoder accepts: what is
// written here must read back through ICU.
bool append_punycode(std::u32string_view label, std::string& out);

// The code points `encoded` (without "xn--") stands for; nullopt where it is not
// Punycode, on the same terms as ICU's decoder except for ICU's length limit.
std::optional<std::u32string> decode_punycode(std::string_view encoded);

}  // namespace url::detail
