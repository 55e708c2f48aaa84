#include "app/shell/dialog.hpp"

#include <cstdlib>

namespace tovana::app {
namespace {

class SkippedDialogs final : public Dialogs {
 public:
  bool show_message(const MessageDialog&) override { return false; }
};

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

bool display_available() {
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

std::shared_ptr<Dialogs> system_dialogs() {
  // Without a display nothing can be shown; with one, the windowed backend is not there yet.
  return std::make_shared<SkippedDialogs>();
}

bool ScriptedDialogs::show_message(const MessageDialog& dialog) {
  std::lock_guard lock(mutex_);
  shown_.push_back(dialog);
  return true;
}

std::vector<MessageDialog> ScriptedDialogs::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

}  // namespace tovana::app
