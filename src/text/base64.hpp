#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/"), read strictly: padding is
// required and canonical, the unused bits of the last character are zero, and
// nothing outside the alphabet (no line breaks, blanks or URL-safe letters) passes.
// Strictness matters because signed texts travel in this form: one byte string
// must have exactly one accepted spelling.
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace text {

std::string base64_encode(base::ByteView bytes);
std::string base64_encode(std::string_view bytes);

// nullopt when the text is not canonical standard base64.
std::optional<base::Bytes> base64_decode(std::string_view text);

}  // namespace text
