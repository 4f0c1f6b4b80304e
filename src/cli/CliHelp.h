#pragma once

#include <string>

// The help texts of velquor-cli: the overview, and one usage text per command.
class CliHelp {
 public:
  static const char* Overview();
  // False when there is no such command.
  static bool ForCommand(const std::string& command, std::string& text);
  static const char* Version();
};
