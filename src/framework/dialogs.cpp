#include "framework/dialogs.hpp"

#include <chrono>
#include <memory>

#include "framework/runtime.hpp"

namespace framework {

SaveDialogAnswer blocking_save_file(Dialogs& dialogs, SaveDialogOptions options) {
  auto [sender, receiver] = Oneshot<SaveDialogAnswer>::channel();
  auto shared_sender = std::make_shared<Oneshot<SaveDialogAnswer>::Sender>(std::move(sender));
  dialogs.save_file(std::move(options), [shared_sender](SaveDialogAnswer answer) {
    shared_sender->send(std::move(answer));
  });
  shared_sender.reset();
  // A person may take as long as they like; only the dialog's end stops the wait.
  for (;;) {
    auto [status, value] = receiver.recv_for(std::chrono::hours(1));
    if (status == Oneshot<SaveDialogAnswer>::Status::Value) return std::move(*value);
    if (status == Oneshot<SaveDialogAnswer>::Status::Closed) return err(kDialogGoneError);
  }
}

}  // namespace framework
