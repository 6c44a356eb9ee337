#pragma once
// Saving a text document where the person picks, through the native save dialog.
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/json.hpp"

namespace shell::desktop {

// Runs on a worker of the asynchronous runtime: shows the save dialog (from the blocking
// pool; the dialog itself lives on the main thread), then writes contents to the chosen
// path. Answers the path, null when the person cancelled, "save_failed: <I/O error>",
// or the dialog's own error text.
framework::Result<framework::Json> desktop_save_text_file(const framework::AppHandle& app,
                                                          const std::string& default_name,
                                                          const std::string& contents);

// Replaces the file's content with the bytes so that a failed write leaves the old
// content whole: the bytes go to a new file beside it, which then takes its name (and
// an existing file's permission bits). Only where no file can be made beside it is the
// file overwritten in place. The error is the I/O error text.
framework::Result<void> write_text_file(const std::string& path, std::string_view contents);

}  // namespace shell::desktop
