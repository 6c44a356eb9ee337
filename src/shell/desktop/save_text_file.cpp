#include "shell/desktop/save_text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <utility>

#include "framework/dialogs.hpp"
#include "framework/runtime.hpp"
#include "sys/file.hpp"
#include "sys/unique_fd.hpp"
#include "text/utf8.hpp"

namespace shell {

namespace {

using base::Result;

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

// An extension longer than this is no type but part of the name: it is cut with the rest.
constexpr std::size_t kMaxKeptExtensionBytes = 32;

// `name` (valid UTF-8, longer than `limit` bytes) cut to at most `limit` bytes without
// splitting a character, its extension kept.
std::string shortened(std::string_view name, std::size_t limit) {
  std::string_view extension;
  if (const auto dot = name.rfind('.');
      dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxKeptExtensionBytes) {
    extension = name.substr(dot);
  }
  const std::string_view stem = name.substr(0, name.size() - extension.size());
  std::size_t keep = limit - extension.size();
  // A continuation byte at the cut belongs to the character that would be split.
  while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  std::string out(stem.substr(0, keep));
  out += extension;
  return out;
}

}  // namespace

std::string save_dialog_name(std::string_view suggested) {
  std::string name = text::utf8_lossy(suggested);
  std::replace(name.begin(), name.end(), '\0', '_');
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty() || name == "." || name == "..") return std::string(kUntitledName);
  if (name.front() == '~') name.front() = '_';
  if (name.size() > kMaxFileNameBytes) name = shortened(name, kMaxFileNameBytes);
  return name;
}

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

namespace {

// One save waiting for the person. Whoever drops the last reference to it answers a
// call that nobody answered: the dialog went away without a choice.
class PendingSave {
 public:
  PendingSave(framework::Responder responder, std::string contents, framework::Runtime::Spawner workers)
      : responder_(std::move(responder)), contents_(std::move(contents)), workers_(std::move(workers)) {}
  PendingSave(const PendingSave&) = delete;
  PendingSave& operator=(const PendingSave&) = delete;
  ~PendingSave() {
    if (!chosen_) responder_.reject(framework::kDialogGoneError);
  }

  // Main thread, once: the person's answer. The write goes to a worker.
  void chosen(framework::SaveDialogAnswer answer) {
    if (chosen_) return;
    chosen_ = true;
    if (!answer.ok()) return responder_.reject(answer.error());
    if (!answer.value()) return responder_.resolve(framework::Json(nullptr));
    auto write = [responder = responder_, path = std::move(*answer.value()), contents = std::move(contents_)] {
      auto written = write_text_file(path, contents);
      if (!written) return responder.reject("save_failed: " + written.error());
      responder.resolve(framework::Json(text::utf8_lossy(path)));
    };
    if (!workers_.spawn(std::move(write))) responder_.reject("the save dialog task was cancelled");
  }

 private:
  framework::Responder responder_;
  std::string contents_;
  framework::Runtime::Spawner workers_;
  bool chosen_ = false;
};

}  // namespace

void desktop_save_text_file(const framework::AppHandle& app, const std::string& default_name, std::string contents,
                            const framework::Responder& responder) {
  framework::Dialogs* dialogs = app.dialogs();
  if (dialogs == nullptr) return responder.reject("the dialog plugin is not registered");
  // The person may take as long as they like: the dialog's completion carries the call
  // on, and no thread waits for it meanwhile.
  auto pending = std::make_shared<PendingSave>(responder, std::move(contents), app.runtime().spawner());
  dialogs->save_file(framework::SaveDialogOptions{save_dialog_name(default_name)},
                     [pending](framework::SaveDialogAnswer answer) { pending->chosen(std::move(answer)); });
}

}  // namespace shell
