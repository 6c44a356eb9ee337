#pragma once
// Native file dialogs. Implemented by the GTK backend (its file chooser) and by a
// scripted fake.
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace framework {

struct SaveDialogOptions {
  std::string suggested_name;  // shown as given
};

// The local path the person chose, or nullopt when they cancelled; an error when the
// dialog could not be shown or the choice is no local file path.
using SaveDialogAnswer = base::Result<std::optional<std::string>>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Any thread. Shows a save dialog on the main thread and calls the completion there
  // once, when the person has decided. A completion dropped without being called (the
  // loop ended first) means the dialog never answered.
  virtual void save_file(SaveDialogOptions options, std::function<void(SaveDialogAnswer)> completion) = 0;
};

// The text of a save dialog that ended without an answer.
inline constexpr const char* kDialogGoneError = "the save dialog closed without an answer";

}  // namespace framework
