#pragma once
// Saving a text document where the person picks, through the native save dialog.
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/ipc.hpp"
#include "framework/json.hpp"

namespace shell::desktop {

// Shows the save dialog and returns at once; when the person has chosen, a worker writes
// contents to the chosen path. The responder gets the path, null when the person
// cancelled, "save_failed: <I/O error>", or the dialog's own error text.
void desktop_save_text_file(const framework::AppHandle& app, const std::string& default_name, std::string contents,
                            const framework::Responder& responder);

// Replaces the file's content with the bytes so that a failed write leaves the old
// content whole: the bytes go to a new file beside it, which then takes its name (and
// an existing file's permission bits). Only where no file can be made beside it is the
// file overwritten in place. The error is the I/O error text.
framework::Result<void> write_text_file(const std::string& path, std::string_view contents);

}  // namespace shell::desktop
