#pragma once
#include <cstdint>
#include <string_view>

namespace desktop_updates {

// Bounds a release artifact, a patch file, an installer seed, a partial download
// and an announced download total: everything the engine may hold in memory.
inline constexpr std::uint64_t kUpdateSizeCap = 314'572'800;  // 300 MiB

// Error codes that reach the page unchanged; no underlying text is ever appended.
inline constexpr std::string_view kSignatureInvalid = "desktop_update_signature_invalid";
inline constexpr std::string_view kPatchInvalid = "desktop_update_patch_invalid";
inline constexpr std::string_view kCacheUnavailable = "desktop_update_cache_unavailable";
inline constexpr std::string_view kSourceInvalid = "desktop_update_source_invalid";
inline constexpr std::string_view kDownloadFailed = "desktop_update_download_failed";
inline constexpr std::string_view kCancelled = "desktop_update_cancelled";
inline constexpr std::string_view kConfigurationInvalid = "desktop_update_configuration_invalid";
inline constexpr std::string_view kCheckFailed = "desktop_update_check_failed";

}  // namespace desktop_updates
