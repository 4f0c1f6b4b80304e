#pragma once

#include <string>

// The help texts of velquor-cli: the overview, one usage text per command, and what is made
// of them: a man page and completion scripts for bash and zsh.
class CliHelp {
 public:
  static const char* Overview();
  // False when there is no such command.
  static bool ForCommand(const std::string& command, std::string& text);
  static const char* Version();
  // roff for man(1), made from the texts above.
  static std::string ManPage();
  // A completion script for "bash" or "zsh"; empty for another shell.
  static std::string Completion(const std::string& shell);
};
