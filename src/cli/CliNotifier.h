#pragma once

#include <cstdio>
#include <string>

#include "app/UserNotifier.h"

// Messages of the engine and the catalog, as one line each on standard error.
class CliNotifier : public UserNotifier {
 public:
  void ShowMessage(const std::string& text) override {
    fprintf(stderr, "velquor-cli: %s\n", text.c_str());
    shown = true;
  }
  bool shown = false;
};
