#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace framework {

// Default object keeps keys sorted (byte order); OrderedJson keeps declared order.
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Largest body the IPC bridge accepts from a page (the biggest legitimate one is a
// text file saved by the page).
inline constexpr std::size_t kMaxIpcPayload = std::size_t{64} * 1024 * 1024;
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses untrusted JSON strictly: the whole text, to its last byte, must be one value
// with nothing after it but JSON whitespace, valid UTF-8, no object may name a member
// twice, nesting is bounded. nullopt on any fault.
std::optional<Json> strict_parse(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// The same grammar and limits, reported to `sax` as it goes; repeated member names
// are the consumer's to judge. False on any fault or when the consumer stops.
bool strict_sax_parse(std::string_view text, nlohmann::json_sax<Json>& sax, std::size_t max_depth = kMaxJsonDepth);

// Serialises with invalid UTF-8 replaced by U+FFFD instead of throwing.
std::string dump_lossy(const Json& value);
std::string dump_lossy(const OrderedJson& value);

}  // namespace framework
