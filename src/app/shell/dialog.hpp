#pragma once
// Native message dialogs: a modal alert with a title, a text, a level and one OK button.
//
// The system layer shows nothing where no display exists (no DISPLAY or WAYLAND_DISPLAY): the
// dialog is skipped and the caller goes on as if the user had dismissed it. A windowed backend
// belongs with the main window; until it exists the system layer skips every dialog. Tests use
// ScriptedDialogs, which records what would have been shown.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovana::app {

enum class DialogLevel { kInfo, kWarning, kError };

struct MessageDialog {
  MessageDialog(std::string t, std::string x, DialogLevel l)
      : title(std::move(t)), text(std::move(x)), level(l) {}

  std::string title;
  std::string text;
  DialogLevel level;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows the dialog and waits until it is dismissed. False when it could not be shown.
  virtual bool show_message(const MessageDialog& dialog) = 0;
};

// Whether a display server is named in the environment.
bool display_available();

// The platform's dialogs.
std::shared_ptr<Dialogs> system_dialogs();

class ScriptedDialogs final : public Dialogs {
 public:
  bool show_message(const MessageDialog& dialog) override;
  std::vector<MessageDialog> shown() const;

 private:
  mutable std::mutex mutex_;
  std::vector<MessageDialog> shown_;
};

}  // namespace tovana::app
