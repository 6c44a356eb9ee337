#include "shell/desktop/save_text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <memory>
#include <optional>

#include "framework/dialogs.hpp"
#include "framework/runtime.hpp"
#include "sys/file.hpp"
#include "sys/unique_fd.hpp"
#include "text/utf8.hpp"

namespace shell::desktop {

namespace {

using framework::err;
using framework::Result;

// The file a write to path really lands in: a symbolic link keeps pointing where it did.
std::string write_target(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

// Overwrites in place: create or truncate, then write.
Result<void> write_in_place(const std::string& path, std::string_view contents) {
  ORVEL_TRY(file, sys::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  ORVEL_TRY(sys::write_all(file.get(), contents));
  return file.close();
}

}  // namespace

Result<void> write_text_file(const std::string& path, std::string_view contents) {
  const std::string target = write_target(path);
  struct stat existing {};
  // Only a regular file can be replaced by another; anything else is written as it is.
  if (::stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) return write_in_place(target, contents);
  bool no_temporary = false;
  sys::ReplaceOptions options;
  options.keep_existing_mode = true;
  options.no_temporary = &no_temporary;
  auto replaced = sys::replace_file(target, contents, options);
  if (replaced || !no_temporary) return replaced;
  return write_in_place(target, contents);
}

framework::Result<framework::Json> desktop_save_text_file(const framework::AppHandle& app,
                                                          const std::string& default_name,
                                                          const std::string& contents) {
  framework::Dialogs* dialogs = app.dialogs();
  if (dialogs == nullptr) return err("the dialog plugin is not registered");

  using Channel = framework::Oneshot<framework::SaveDialogAnswer>;
  auto [sender, receiver] = Channel::channel();
  auto shared_sender = std::make_shared<Channel::Sender>(std::move(sender));
  // The wait for the person occupies a thread of the blocking pool, not this worker's
  // pool; a task the runtime refuses drops the sender, which ends the wait below.
  app.runtime().spawn_blocking([dialogs, default_name, shared_sender] {
    shared_sender->send(framework::blocking_save_file(*dialogs, framework::SaveDialogOptions{default_name}));
  });
  shared_sender.reset();

  std::optional<framework::SaveDialogAnswer> answer;
  while (!answer) {
    auto [status, value] = receiver.recv_for(std::chrono::hours(1));
    if (status == Channel::Status::Value) answer = std::move(value);
    if (status == Channel::Status::Closed) return err("the save dialog task was cancelled");
  }
  if (!answer->ok()) return err(answer->error());
  const std::optional<std::string>& path = answer->value();
  if (!path) return framework::Json(nullptr);

  auto written = write_text_file(*path, contents);
  if (!written) return err("save_failed: " + written.error());
  return framework::Json(text::utf8_lossy(*path));
}

}  // namespace shell::desktop
