#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "app/Paths.h"
#include "cli/CliApp.h"
#include "cli/CliHelp.h"

int main(int argc, char** argv) {
  CliArguments arguments = CliArguments::Parse(argc, argv);
  if (arguments.Has("--version")) {
    fputs(CliHelp::Version(), stdout);
    return 0;
  }
  // The man page and the completion scripts come from the help texts (the build installs them).
  if (arguments.command == "man" && arguments.args.empty()) {
    fputs(CliHelp::ManPage().c_str(), stdout);
    return 0;
  }
  if (arguments.command == "completion") {
    const std::string script =
        arguments.args.size() == 1 ? CliHelp::Completion(arguments.args[0]) : "";
    if (script.empty()) {
      fprintf(stderr, "velquor-cli: completion takes bash or zsh\n");
      return 2;
    }
    fputs(script.c_str(), stdout);
    return 0;
  }
  const bool asked = arguments.Has("--help") || arguments.Has("-h");
  if (arguments.command == "help" || (asked && arguments.error.empty())) {
    // "help COMMAND" and "COMMAND -h" show one command; "help" alone the overview.
    std::string topic = arguments.command;
    if (topic == "help" && !arguments.args.empty()) topic = arguments.args[0];
    if (topic == "help" && !asked && arguments.args.empty()) topic.clear();
    if (topic.empty()) {
      fputs(CliHelp::Overview(), stdout);
      return 0;
    }
    std::string text;
    if (!CliHelp::ForCommand(topic, text)) {
      fprintf(stderr, "velquor-cli: no command %s\n%s", topic.c_str(), CliHelp::Overview());
      return 2;
    }
    fputs(text.c_str(), stdout);
    return 0;
  }
  if (!arguments.error.empty() || arguments.command.empty()) {
    fprintf(stderr, "velquor-cli: %s\n%s",
            arguments.error.empty() ? "no command given" : arguments.error.c_str(),
            CliHelp::Overview());
    return 2;
  }
  // A server that goes away mid-transfer fails the transfer, never the whole program.
  signal(SIGPIPE, SIG_IGN);
  if (!arguments.home.empty()) setenv("VELQUOR_HOME", arguments.home.c_str(), 1);
  CreateDataFolders();
  return CliApp(std::move(arguments)).Run();
}
