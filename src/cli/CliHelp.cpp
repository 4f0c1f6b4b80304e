#include "cli/CliHelp.h"

namespace {

struct CommandHelp {
  const char* name;
  const char* text;
};

constexpr CommandHelp kCommands[] = {
    {"account",
     "usage: velquor-cli account add USER HOST PORT [--tls] [--require-tls] [--part-size MB]\n"
     "       velquor-cli account password USER\n"
     "       velquor-cli account list\n"
     "       velquor-cli account remove USER\n"
     "\n"
     "add checks the login with the server before it saves the account; password checks and\n"
     "saves a new password. The password comes from --password-file FILE, the environment\n"
     "variable VELQUOR_PASSWORD, --password-stdin, or a prompt without echo on a terminal;\n"
     "never from the command line. --tls speaks TLS from the start (port 993); --require-tls\n"
     "refuses to log in without TLS. An account reached over TLS once requires it from then on.\n"},
    {"ls",
     "usage: velquor-cli ls [REMOTE_FOLDER]\n"
     "\n"
     "Lists a folder of the disk (remote paths are written with /).\n"},
    {"mkdir",
     "usage: velquor-cli mkdir [-p] REMOTE_FOLDER\n"
     "\n"
     "Makes a folder. With -p, missing parent folders are made too and an existing folder is\n"
     "no error. A name that a file or folder already has is refused.\n"},
    {"put",
     "usage: velquor-cli put LOCAL... REMOTE_FOLDER [--sync] [--timeout SECONDS]\n"
     "\n"
     "Queues local files and whole folders for upload into REMOTE_FOLDER. Everything is checked\n"
     "before anything is queued. With --sync the transfers run until nothing is left, then one\n"
     "line per failed file and a summary are printed.\n"},
    {"get",
     "usage: velquor-cli get REMOTE... LOCAL_FOLDER [--sync] [--timeout SECONDS]\n"
     "\n"
     "Queues files and folders for download into LOCAL_FOLDER; a folder is rebuilt with its\n"
     "whole remote path, and an older local copy is moved aside to NAME_old first.\n"},
    {"rm",
     "usage: velquor-cli rm [-r] REMOTE...\n"
     "\n"
     "Deletes files; a folder and everything in it only with -r.\n"},
    {"mv",
     "usage: velquor-cli mv REMOTE NEW_NAME\n"
     "\n"
     "Renames a file or folder in place.\n"},
    {"sync",
     "usage: velquor-cli sync [--until-idle] [--timeout SECONDS]\n"
     "\n"
     "Moves the queued bytes. --until-idle ends when nothing is left; SIGINT or SIGTERM stop\n"
     "within two seconds (exit 130 or 143) and say what stays queued.\n"},
    {"status",
     "usage: velquor-cli status\n"
     "\n"
     "Queued parts per account, and whether the server refused an account's password.\n"},
    {"queue",
     "usage: velquor-cli queue\n"
     "       velquor-cli queue clear [REMOTE...]\n"
     "\n"
     "Lists the queued uploads and downloads; clear drops the queued downloads (all, or those of\n"
     "the named files). An upload is cancelled by removing its file with rm.\n"},
    {"help",
     "usage: velquor-cli help [COMMAND]\n"
     "\n"
     "The overview, or one command's usage (as COMMAND -h does).\n"},
};

}  // namespace

const char* CliHelp::Overview() {
  return "usage: velquor-cli [--home DIR] [-a USER] COMMAND ...\n"
         "\n"
         "Velquor keeps your files in the mailbox \"velquor\" of your e-mail account.\n"
         "\n"
         "  account add|password|list|remove   manage accounts\n"
         "  ls [REMOTE_FOLDER]            list a folder of the disk (remote paths use /)\n"
         "  mkdir [-p] REMOTE_FOLDER      make a folder\n"
         "  put LOCAL... REMOTE_FOLDER    queue files and folders for upload [--sync]\n"
         "  get REMOTE... LOCAL_FOLDER    queue files and folders for download [--sync]\n"
         "  rm [-r] REMOTE...             delete files (folders with -r)\n"
         "  mv REMOTE NEW_NAME            rename in place\n"
         "  sync [--until-idle] [--timeout SECONDS]   move the queued bytes\n"
         "  status                        queued parts per account\n"
         "  queue | queue clear [REMOTE...]   list what waits; drop queued downloads\n"
         "  help [COMMAND]                this text, or one command's (also COMMAND -h)\n"
         "\n"
         "--home DIR uses another program home (as VELQUOR_HOME does); -a USER picks the account;\n"
         "--version prints the version.\n"
         "Exit codes: 0 success, 1 failure, 2 usage, 130 after SIGINT, 143 after SIGTERM.\n";
}

bool CliHelp::ForCommand(const std::string& command, std::string& text) {
  for (const CommandHelp& help : kCommands) {
    if (command != help.name) continue;
    text = help.text;
    return true;
  }
  return false;
}

const char* CliHelp::Version() { return "velquor-cli " VELQUOR_VERSION "\n"; }
