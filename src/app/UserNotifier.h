#pragma once

#include <string>

// Stands for every message box that an engine or catalog operation raises. The desktop program
// shows a modal box on the GUI thread, the command line prints the text, tests record it.
class UserNotifier {
 public:
  virtual ~UserNotifier() = default;
  // A modal box with an OK button.
  virtual void ShowMessage(const std::string& text) = 0;
};
