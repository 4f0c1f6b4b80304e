#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "app/Paths.h"
#include "cli/CliApp.h"

namespace {

const char kUsage[] =
    "usage: velquor-cli [--home DIR] [-a USER] COMMAND ...\n"
    "\n"
    "Velquor keeps your files in the mailbox \"velquor\" of your e-mail account.\n"
    "\n"
    "  account add USER HOST PORT [--tls] [--require-tls] [--part-size MB] --password-stdin\n"
    "  account password USER --password-stdin   check and save a new password\n"
    "  account list | account remove USER\n"
    "  ls [REMOTE_FOLDER]            list a folder of the disk (remote paths use /)\n"
    "  mkdir REMOTE_FOLDER           make a folder\n"
    "  put LOCAL... REMOTE_FOLDER    queue files and folders for upload [--sync]\n"
    "  get REMOTE... LOCAL_FOLDER    queue files and folders for download [--sync]\n"
    "  rm REMOTE...                  delete files and folders\n"
    "  mv REMOTE NEW_NAME            rename in place\n"
    "  sync [--until-idle] [--timeout SECONDS]   move the queued bytes\n"
    "  status                        queued parts per account\n"
    "  queue | queue clear [REMOTE...]   list what waits; drop queued downloads\n"
    "\n"
    "--home DIR uses another program home (as VELQUOR_HOME does); -a USER picks the account.\n"
    "--require-tls refuses to log in without TLS; an account that was reached over TLS once\n"
    "requires it from then on.\n"
    "Exit codes: 0 success, 1 failure, 2 usage, 130 after SIGINT, 143 after SIGTERM.\n";

}  // namespace

int main(int argc, char** argv) {
  CliArguments arguments = CliArguments::Parse(argc, argv);
  if (arguments.Has("--help") || (argc == 2 && arguments.command == "help")) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (!arguments.error.empty() || arguments.command.empty()) {
    fprintf(stderr, "velquor-cli: %s\n%s",
            arguments.error.empty() ? "no command given" : arguments.error.c_str(), kUsage);
    return 2;
  }
  // A server that goes away mid-transfer fails the transfer, never the whole program.
  signal(SIGPIPE, SIG_IGN);
  if (!arguments.home.empty()) setenv("VELQUOR_HOME", arguments.home.c_str(), 1);
  CreateDataFolders();
  return CliApp(std::move(arguments)).Run();
}
