/*
 * Sorts the words of argv into home, account, command, arguments and options in one pass. Each
 * word is tried as an option with a value, then as a switch or a group of switches, then refused
 * if it starts with a dash; of the rest, the first is the command and the others are arguments.
 * Parse stops at the first word it cannot place and returns what it has so far, so error has to be
 * looked at before the other fields. Number runs later on the stored strings and reports through
 * the same error.
 */
#include "cli/CliArguments.h"

#include <cstdlib>
#include <set>

namespace {

const std::set<std::string> kSwitches = {
    "--tls",   "--no-tls",    "--password-stdin", "--sync",    "--until-idle",
    "--help",  "-h",          "--require-tls",    "--version", "-r",
    "-p",      "-q",          "--quiet",          "-l",        "-R",
    "--json",  "--update",    "--force",          "--deep",    "--purge",
    "--yes",   "-y",          "--copy",           "--oauth",   "--device",
    "--links", "-L",          "--encrypt",        "-f",        "--human",
    "--all",   "--read-only", "--daemon"};

// A switch, or short switches given together ("-rf", "-la"): each letter as if given alone.
// Inside a group "a" is ls's "all" (every name is listed anyway) and "h" its "human-readable",
// never the account or the help they are alone. False when `word` is neither.
bool TakeSwitches(const std::string& word, std::map<std::string, std::string>& options) {
  if (kSwitches.count(word) != 0) {
    options[word] = "";
    return true;
  }
  // An unknown long option ends here, as does an unknown single letter: a group is one dash with
  // at least two letters.
  if (word.size() < 3 || word[0] != '-' || word[1] == '-') return false;
  // Gathered aside so that a refused group leaves options alone: "-rx" finds -r, fails at x and
  // stores neither.
  std::map<std::string, std::string> found;
  for (size_t i = 1; i < word.size(); ++i) {
    const std::string letter = std::string("-") + word[i];
    const std::string name = letter == "-a" ? "--all" : letter == "-h" ? "--human" : letter;
    if (kSwitches.count(name) == 0) return false;
    found[name] = "";
  }
  options.insert(found.begin(), found.end());
  return true;
}
const std::set<std::string> kValued = {"--part-size",
                                       "--timeout",
                                       "--retries",
                                       "--home",
                                       "-a",
                                       "--password-file",
                                       "--passphrase-file",
                                       "--new-passphrase-file",
                                       "--key-file",
                                       "--host",
                                       "--port",
                                       "--transfers",
                                       "--auth",
                                       "--token-command",
                                       "--provider",
                                       "--client-id",
                                       "--client-secret-file",
                                       "--daily-down",
                                       "--daily-up",
                                       "--cache-max"};

}  // namespace

CliArguments CliArguments::Parse(int argc, char** argv) {
  CliArguments parsed;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    // Tried first, so the next word is the value whatever it looks like: "--port -h" stores "-h"
    // and asks for no help.
    if (kValued.count(word) != 0) {
      if (i + 1 >= argc) {
        parsed.error = word + " needs a value";
        return parsed;
      }
      std::string value = argv[++i];
      if (word == "--home") {
        parsed.home = value;
      } else if (word == "-a") {
        parsed.account = value;
      } else {
        parsed.options[word] = value;
      }
    } else if (TakeSwitches(word, parsed.options)) {
      continue;
    } else if (word.size() > 1 && word[0] == '-' && word != "-") {
      parsed.error = "unknown option " + word;
      return parsed;
    } else if (parsed.command.empty()) {
      parsed.command = word;
    } else {
      parsed.args.push_back(word);
    }
  }
  return parsed;
}

bool CliArguments::Number(const std::string& option, long low, long high, long& value) {
  auto found = options.find(option);
  // An absent option is no error and leaves value as it was, so the caller puts its default there
  // beforehand.
  if (found == options.end()) return true;
  char* end = nullptr;
  value = std::strtol(found->second.c_str(), &end, 10);
  // strtol stops at the first character it cannot use: "12x" leaves end at x. An empty string
  // gives 0 with end at its terminator, hence its own test. A refused number has already been
  // written to value.
  if (found->second.empty() || *end != '\0' || value < low || value > high) {
    error = option + " must be a whole number from " + std::to_string(low) + " to " +
            std::to_string(high);
    return false;
  }
  return true;
}
