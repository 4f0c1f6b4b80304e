#pragma once

#include <map>
#include <string>
#include <vector>

// The command line: global options (--home, -a) before the command word, then the command word
// (and for "account" its sub-command), then arguments and options in any order.
struct CliArguments {
  std::string home;
  std::string account;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> options;  // name -> value ("" for a switch)
  std::string error;                           // set when the line cannot be understood

  static CliArguments Parse(int argc, char** argv);
  bool Has(const std::string& option) const { return options.count(option) != 0; }
  // The option's whole-number value within [low, high]; false with `error` set otherwise.
  bool Number(const std::string& option, long low, long high, long& value);
};
