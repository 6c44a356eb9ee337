#pragma once
// Saving a text document where the person picks, through the native save dialog.
#include <cstddef>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/ipc.hpp"
#include "framework/json.hpp"

namespace shell {

// Shows the save dialog, suggesting save_dialog_name(default_name), and returns at once;
// when the person has chosen, a worker writes contents to the chosen path. The responder
// gets the path, null when the person cancelled, "save_failed: <I/O error>", or the
// dialog's own error text.
void desktop_save_text_file(const framework::AppHandle& app, const std::string& default_name, std::string contents,
                            const framework::Responder& responder);

// The longest file name the common file systems take, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// The suggestion when the page's own names no file.
inline constexpr std::string_view kUntitledName = "untitled";

// The name the save dialog suggests for the page's `suggested`: one file name in the
// dialog's folder, whatever the page sent. The dialog would follow a path (a folder in
// front, an absolute path, a leading "~"), refuse ".", ".." or a name longer than the
// file system takes, and C would end the name at a NUL. So only the last component is
// kept, a NUL or a leading "~" becomes "_", a name that names no file becomes
// "untitled", and a long one is cut at a character boundary, keeping a short extension.
std::string save_dialog_name(std::string_view suggested);

// Replaces the file's content with the bytes so that a failed write leaves the old
// content whole: the bytes go to a new file beside it, which then takes its name (and
// an existing file's permission bits). Only where no file can be made beside it is the
// file overwritten in place. The error is the I/O error text.
base::Result<void> write_text_file(const std::string& path, std::string_view contents);

}  // namespace shell
