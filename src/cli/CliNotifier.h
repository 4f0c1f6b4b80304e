#pragma once

#include <string>

#include "app/UserNotifier.h"

// The engine's and the catalog's messages are the window's (in Chinese); the command line checks
// the same conditions itself and says them in English, so it only keeps the last one.
class CliNotifier : public UserNotifier {
 public:
  void ShowMessage(const std::string& text) override { last = text; }
  std::string last;
};
