#pragma once

namespace framework {

// Where the calling page was served from, as the engine reports it: local is the
// application's own asset origin, remote is anything else.
enum class OriginKind { Local, Remote };

}  // namespace framework
