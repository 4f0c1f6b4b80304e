/*
 * Holds the usage texts in one table and makes the help from it: the overview, one command's
 * usage, the man page and the completion scripts for bash and zsh. The man page reads Overview's
 * finished text line by line and escapes it with Roff, as it does each command's text, while the
 * completion scripts take names and option words straight from the table. Results are returned as
 * text and nothing is printed here; the one thing kept between calls is the overview, built at its
 * first use.
 */
#include "cli/CliHelp.h"

#include <sstream>

namespace {

// One command's help, as pointers to string literals that live as long as the program. The parser
// does not read this table: an option named here is accepted only if kSwitches or kValued in
// CliArguments.cpp lists it too, otherwise Parse answers "unknown option".
struct CommandHelp {
  // Overview pads it to ten characters, so it may be at most ten long, and a space parts it from
  // the summary only up to nine. It also becomes a case pattern in both completion scripts, so it
  // must hold no characters special to a shell.
  const char* name;
  const char* summary;  // one line for the overview
  // Separated by spaces, sub-commands among them, as in "clear --json". The bash script holds the
  // list inside double quotes and the zsh script as bare words, so nothing in it may need quoting.
  // Completion adds -h itself, so an empty list still offers that.
  const char* options;  // what completion offers after the command word
  // Lines that each end in a newline, with no escapes for roff: ForCommand hands the text out as
  // it stands and ManPage escapes it. The backslash in the text of put thus shows as one on the
  // terminal and is written as \e in the man page.
  const char* text;
};

// The order here is the order in the overview, the man page and the completion lists. The words
// man and completion, which the overview explains in its closing lines, have no entry, so
// ForCommand returns false for them.
constexpr CommandHelp kCommands[] = {
    {"account", "add, change, list and remove accounts",
     "add list password passphrase set default remove --tls --no-tls --require-tls --part-size "
     "--host --port --password-file --password-stdin --purge --yes --auth --token-command --oauth "
     "--encrypt --passphrase-file --new-passphrase-file --key-file key "
     "--device --provider --client-id --client-secret-file --daily-down --daily-up",
     "usage: velquor-cli account add USER [HOST PORT] [--tls] [--require-tls] [--part-size MB]\n"
     "                               [--auth METHOD] [--token-command CMD]\n"
     "                               [--oauth [--device] [--provider NAME] [--client-id ID\n"
     "                                [--client-secret-file FILE]]]\n"
     "                               [--encrypt [--passphrase-file FILE] [--key-file FILE]]\n"
     "       velquor-cli account password USER\n"
     "       velquor-cli account passphrase USER [--passphrase-file FILE]\n"
     "                               [--new-passphrase-file FILE]\n"
     "       velquor-cli [-a USER] account key export FILE [--passphrase-file FILE]\n"
     "       velquor-cli account set USER [--host HOST] [--port PORT] [--tls|--no-tls]\n"
     "                               [--part-size MB] [--auth METHOD] [--token-command CMD]\n"
     "                               [--oauth [--device]] [--daily-down MB] [--daily-up MB]\n"
     "       velquor-cli account default USER\n"
     "       velquor-cli account list [--json]\n"
     "       velquor-cli account remove USER [--purge [--yes]]\n"
     "\n"
     "add, password and set log in to the server before they save anything. The password\n"
     "comes from --password-file FILE, the environment variable VELQUOR_PASSWORD,\n"
     "--password-stdin, or a prompt without echo on a terminal; never from the command line.\n"
     "--tls speaks TLS from the start (port 993); --require-tls refuses to log in without TLS.\n"
     "Without HOST and PORT, add takes the settings of the provider the address belongs to\n"
     "(Gmail, Outlook, Yahoo, iCloud, QQ, 163, ...) and says what that provider needs first.\n"
     "--auth chooses how to sign in: password (AUTHENTICATE PLAIN where the server offers it,\n"
     "else LOGIN; the default), plain, login, or with an OAuth2 access token xoauth2 or\n"
     "oauthbearer, which need --oauth or --token-command CMD: a command whose first line of\n"
     "output is the access token, run again whenever a token is needed.\n"
     "--oauth signs in with Google or Microsoft (--provider google|microsoft where the server\n"
     "is not theirs) in the browser, which sends the sign-in back to this machine; --device\n"
     "(and Microsoft without a display) prints a page and a code to enter on any device\n"
     "instead. The account then keeps only the sign-in's refresh token, sealed like a password,\n"
     "and asks for access tokens itself. --client-id ID (once) names the program's registration\n"
     "with the provider; the README says how to make one.\n"
     "--daily-down and --daily-up set what the account may move a day (MB each way, 0: no\n"
     "limit; no login needed); a new Gmail account starts at 2400 down and 480 up, under\n"
     "Gmail's caps. A spent budget holds transfers until the next day; status shows the day's\n"
     "use.\n"
     "--encrypt keeps the disk encrypted in a mailbox of its own (velquor-enc): files, their\n"
     "names and the folder table are sealed with a key that only the passphrase opens. The\n"
     "first installation makes the key; every other one adds the account with the same\n"
     "passphrase. The passphrase comes from --passphrase-file FILE, VELQUOR_PASSPHRASE, or a\n"
     "prompt (asked twice); lost, the files cannot be read by anyone. passphrase changes it\n"
     "(the new one from --new-passphrase-file FILE, VELQUOR_NEW_PASSPHRASE, or a prompt); no\n"
     "file changes. A disk whose key message is gone is not joined (a new key would start a\n"
     "second disk): key export FILE writes the key, wrapped under a passphrase, on an\n"
     "installation that has it, and add ... --encrypt --key-file FILE puts it back.\n"
     "An account reached over TLS once requires it from then on. default picks the account\n"
     "used without -a. remove --purge first deletes every message of the disk from the\n"
     "mailbox; it asks on a terminal, or goes ahead with --yes. list --json writes an array\n"
     "of {user, host, port, security (tls, starttls or plain), part_size_mb, encrypted,\n"
     "default}.\n"},
    {"ls", "list a folder, or one file", "-l -h -R --json",
     "usage: velquor-cli ls [-l] [-h] [-R] [--json] [REMOTE_PATH]\n"
     "\n"
     "Lists a folder of the disk, or one file: size, the time it was stored, name (folders end\n"
     "in /); a file still queued for upload is marked \"(queued: not stored yet)\". -l gives\n"
     "sizes in bytes (-lh as they read best), -R lists the folders below too, --json writes a\n"
     "JSON array of {path, name, type, size, time, modified, state (stored or queued)}.\n"
     "Short switches combine (-la, -lR). Names that start or end with a space or hold\n"
     "control characters are shown quoted, here and in every message. Remote paths are\n"
     "written with /.\n"},
    {"du", "size of a folder and what is in it", "--json",
     "usage: velquor-cli du [--json] [REMOTE_PATH]\n"
     "\n"
     "The bytes, files and folders below a folder of the disk (the whole disk without a path).\n"
     "--json writes {path, bytes, files, folders}.\n"},
    {"mkdir", "make folders", "-p",
     "usage: velquor-cli mkdir [-p] REMOTE_FOLDER...\n"
     "\n"
     "Makes each folder. With -p, missing parent folders are made too and an existing folder\n"
     "is no error. A name that a file or folder already has is refused.\n"},
    {"put", "upload files and folders",
     "--update --copy --links -L --sync --transfers -q --timeout --retries",
     "usage: velquor-cli put [--update] [--copy] [--links] [--sync] [--transfers N] [-q]\n"
     "       [--timeout SECONDS] [--retries N] LOCAL... REMOTE_FOLDER\n"
     "\n"
     "Queues local files and whole folders for upload into REMOTE_FOLDER. An item that cannot\n"
     "be read (or a link to nothing) is named with its reason and left out; the rest are\n"
     "stored and the command ends with exit 1. Links inside a folder are skipped with a\n"
     "notice; --links (-L) stores what they point to. Names holding |, \\ or control\n"
     "characters are stored with look-alikes (｜ ＼ ␀-␟) and come back as typed.\n"
     "A folder already on the disk takes the new items; REMOTE_FOLDER and the folders above\n"
     "it are made when they are not there. A file of the same name with the same size and\n"
     "digest is skipped, or, when an earlier run left it queued, gone on with: the same put\n"
     "run again after an interruption continues it. A file of the same name with other bytes\n"
     "fails that item and the rest go on, unless --update: then it is uploaded again and\n"
     "takes the old one's place once its new parts are stored (so --update runs the\n"
     "transfers); an upload an interrupted run left queued is cancelled for it. --sync runs the "
     "transfers until nothing is left, N parts at once.\n"
     "Files are read from where they are when their parts are sent (cloned first where the\n"
     "file system can); a file changed before all its parts are stored fails with \"changed\n"
     "during upload\". --copy (or the setting staged_copy) copies each file into the program\n"
     "home first instead.\n"},
    {"get", "download files and folders", "--force --sync --transfers -q --timeout --retries",
     "usage: velquor-cli get [--force] [--sync] [--transfers N] [-q] [--timeout SECONDS]\n"
     "       [--retries N] REMOTE... LOCAL_FOLDER\n"
     "\n"
     "Queues files and folders for download, as cp -r copies: /a/b lands as LOCAL_FOLDER/b,\n"
     "a folder with everything below it, empty folders too. Files keep their own times. An\n"
     "existing local file is kept unless --force. --sync runs the transfers.\n"},
    {"rm", "delete files and folders", "-r -R -f",
     "usage: velquor-cli rm [-r|-R] [-f] REMOTE...\n"
     "\n"
     "Deletes files; a folder and everything in it only with -r (or -R). With -f a name that\n"
     "is not there is no error. Short switches combine (-rf).\n"},
    {"mv", "rename or move", "",
     "usage: velquor-cli mv SOURCE DESTINATION\n"
     "       velquor-cli mv SOURCE... FOLDER\n"
     "\n"
     "Renames or moves a file or folder; into FOLDER when that is an existing folder. A\n"
     "DESTINATION without a / is a new name in the source's folder.\n"},
    {"sync", "move the queued bytes", "--until-idle --transfers --timeout --retries -q",
     "usage: velquor-cli sync [--until-idle] [--transfers N] [--timeout SECONDS] [--retries N]\n"
     "       [-q]\n"
     "\n"
     "Moves the queued bytes, N parts at once, each over a connection of its own (1 to 8;\n"
     "the setting transfers, 4 when unset). A terminal shows one progress line (files, bytes, rate "
     "over the\n"
     "last 10 s, time left, current file); elsewhere a line per finished file. Failed files\n"
     "and a summary follow; -q leaves only failures. --until-idle ends when nothing is left;\n"
     "SIGINT or SIGTERM stop within two seconds (exit 130 or 143) and say what stays queued.\n"
     "Runs of put, get and sync end with exit 1, what is left staying queued, after SECONDS\n"
     "(--timeout) or after N retries in a row that could not reach the server (--retries);\n"
     "without them a run waits for the server as long as it takes.\n"},
    {"status", "queued parts per account", "--json",
     "usage: velquor-cli status [--json]\n"
     "\n"
     "Queued parts per account, and whether the server refused an account's password; folder\n"
     "tables set aside, and changes or table pieces that wait for the table they belong to\n"
     "(nothing leaves the mailbox meanwhile); a table that would not read back, a full\n"
     "mailbox, the day's budget, and the last file a merge could not keep, with its path and\n"
     "why. --json writes an array of {account, upload_parts, download_parts,\n"
     "table_changes_pending, table_refused_bytes, table_limit_bytes, tables_set_aside,\n"
     "tables_waiting, table_unreadable, mailbox_full, quota_used_bytes, quota_limit_bytes,\n"
     "merge_lost, merge_lost_at, budget_down_bytes, budget_up_bytes, today_down_bytes,\n"
     "today_up_bytes, uploads_wait_for_next_day, downloads_wait_for_next_day,\n"
     "password_refused}.\n"},
    {"queue", "list or drop what waits", "clear --json",
     "usage: velquor-cli queue [--json]\n"
     "       velquor-cli queue clear [REMOTE...]\n"
     "\n"
     "Lists the queued uploads and downloads; clear drops the queued downloads (all, or those of\n"
     "the named files). An upload is cancelled by removing its file with rm. --json writes\n"
     "{uploads: [{path, parts}], downloads: [{path, target, parts}]}.\n"},
    {"check", "check the stored parts", "--deep --json",
     "usage: velquor-cli check [--deep] [--json]\n"
     "\n"
     "Looks at the mailbox and checks that every file's parts are there once and that their\n"
     "sizes and offsets fit the file. --deep also fetches every file and compares its digest.\n"
     "Exit 1 with one line per problem when something is wrong. --json writes {files,\n"
     "problem_count, problems: [{path, problem}]} (files --deep could not fetch whole are\n"
     "counted, and named on standard error).\n"},
    {"quota", "storage the server allows and uses", "--json",
     "usage: velquor-cli quota [--json]\n"
     "\n"
     "The storage quota of the mailbox, where the server reports one (IMAP QUOTA). --json\n"
     "writes {account, used_bytes, limit_bytes, last_deletion_at,\n"
     "used_before_last_deletion_bytes, used_after_last_deletion_bytes}; used and limit are\n"
     "null where the server reports no quota.\n"},
    {"trash", "files deleted from the disk: list, restore, empty", "ls restore empty",
     "usage: velquor-cli trash [ls] [--json]\n"
     "       velquor-cli trash restore REMOTE...\n"
     "       velquor-cli trash empty\n"
     "\n"
     "Files deleted or replaced on any computer stay in the trash for 30 days (setting\n"
     "trash_retention_seconds) and their parts stay in the mailbox. ls lists them with their "
     "size,\n"
     "when they were deleted and where they were; restore puts a file back where it was, under a\n"
     "conflict name when that name is taken, making its folders again; empty lets every file in\n"
     "the trash go, on every computer, and their parts leave the mailbox with the next sync.\n"
     "ls --json writes an array of {path, size, deleted_at, deleted}.\n"},
    {"mount", "show the disk as a folder (FUSE)", "--read-only --cache-max --timeout --daemon",
     "usage: velquor-cli mount [--read-only] [--cache-max MB] [--timeout SECONDS] [--daemon]\n"
     "                         MOUNTPOINT\n"
     "\n"
     "Shows the disk in the empty folder MOUNTPOINT until Ctrl-C, SIGTERM or fusermount3 -u\n"
     "MOUNTPOINT; --daemon goes on in the background. Listings and attributes come from the\n"
     "catalog; a read fetches only the parts that hold the bytes read, into a cache of parts\n"
     "(--cache-max MB, 1024 by default; the least recently read leave first). A part is\n"
     "checked before any of its bytes is given out: one that fails is an I/O error (EIO,\n"
     "the reason in the log), never other bytes. While the server cannot be reached, cached\n"
     "parts still read and others fail after --timeout SECONDS (30) with EIO.\n"
     "A file written there is kept aside until it has been closed for a second, then queued\n"
     "for upload (a later close replaces it again); one that ends the mount first is queued\n"
     "at its next start. A file replaced, renamed onto or deleted goes to the trash. Modes\n"
     "and owners are the mount's own; folder times are the disk's. --read-only refuses every\n"
     "change (EROFS). Changes made elsewhere show within seconds while the mount runs the\n"
     "account's workers, or follows the process that runs them.\n"},
    {"help", "this text, or one command's", "",
     "usage: velquor-cli help [COMMAND]\n"
     "\n"
     "The overview, or one command's usage (as COMMAND -h does).\n"},
};

// A text line for roff: a leading dot or quote would be read as a request, a backslash as an
// escape.
std::string Roff(const std::string& line) {
  std::string out;
  // roff prints \e as a backslash and \- as a plain minus sign, where a bare dash may be set as a
  // hyphen: "--json" becomes "\-\-json". The bytes of a longer UTF-8 character pass untouched,
  // since none of them equals either character.
  for (char c : line)
    out += c == '\\' ? std::string("\\e") : c == '-' ? std::string("\\-") : std::string(1, c);
  // \& takes no room but stands first, so the dot or quote behind it is printed: ".x" becomes
  // "\&.x". The replacements above start with a backslash, so a dot or quote found here was the
  // line's own first character.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// The names with single spaces between them, "account ls du" and so on, as the bash script needs
// them for compgen -W, which splits its word list at blanks.
std::string CommandWords() {
  std::string words;
  for (const CommandHelp& help : kCommands)
    words += (words.empty() ? "" : " ") + std::string(help.name);
  return words;
}

}  // namespace

// The text is put together at the first call and kept for the rest of the run, so the pointer
// stays good and the caller frees nothing. A local static is initialised once even when several
// threads arrive together.
const char* CliHelp::Overview() {
  static const std::string text = [] {
    std::string overview =
        "usage: velquor-cli [--home DIR] [-a USER] COMMAND ...\n"
        "\n"
        "Velquor keeps your files in the mailbox \"velquor\" of your e-mail account.\n"
        "\n";
    for (const CommandHelp& help : kCommands) {
      std::string name = help.name;
      // The name fills ten columns after two spaces: "ls" gets eight blanks and "account" three,
      // so the summaries line up. The subtraction is unsigned: a name of eleven letters would wrap
      // to a huge count and the string constructor would throw.
      overview += "  " + name + std::string(10 - name.size(), ' ') + help.summary + "\n";
    }
    return overview +
           "\n"
           "Remote paths are written with /. --home DIR uses another program home (as\n"
           "VELQUOR_HOME does); -a USER picks the account; --version prints the version.\n"
           "velquor-cli COMMAND -h shows a command's usage; velquor-cli man prints the man\n"
           "page, velquor-cli completion bash|zsh a completion script.\n"
           "Exit codes: 0 success, 1 failure, 2 usage, 130 after SIGINT, 143 after SIGTERM.\n";
  }();
  return text.c_str();
}

// Compares whole names, case included, so "stat" does not find status. When nothing matches, text
// keeps what it held, and the caller has to go by the result instead of testing whether text is
// empty.
bool CliHelp::ForCommand(const std::string& command, std::string& text) {
  for (const CommandHelp& help : kCommands) {
    if (command != help.name) continue;
    text = help.text;
    return true;
  }
  return false;
}

// The literals are joined when compiled, so VELQUOR_VERSION has to be a macro for a string
// literal; a bare number would not compile.
const char* CliHelp::Version() { return "velquor-cli " VELQUOR_VERSION "\n"; }

// Returns roff source, which still has to go through man or a like formatter to be read. The fixed
// headings carry their escapes already and bypass Roff, which would put \& before their leading
// dot and turn each request into printed text. Lines from Overview and the table do pass through
// it.
std::string CliHelp::ManPage() {
  std::ostringstream man;
  man << ".TH VELQUOR-CLI 1 \"\" \"velquor " VELQUOR_VERSION "\" \"User Commands\"\n"
      << ".SH NAME\nvelquor\\-cli \\- a network disk kept in an e\\-mail account\n"
      << ".SH SYNOPSIS\n.B velquor\\-cli\n[\\-\\-home DIR] [\\-a USER] COMMAND ...\n"
      << ".SH DESCRIPTION\n";
  std::istringstream overview(Overview());
  std::string line;
  // .nf stops roff from filling lines, so the line breaks and the lined-up summaries survive; .fi
  // turns filling back on before the next heading. Without the pair the usage lines would run
  // together into paragraphs.
  man << ".nf\n";
  while (std::getline(overview, line)) man << Roff(line) << "\n";
  man << ".fi\n.SH COMMANDS\n";
  for (const CommandHelp& help : kCommands) {
    man << ".SS " << help.name << "\n.nf\n";
    // A new stream for each command, because the one before has reached its end and would give no
    // more lines. getline drops the newline and the loop writes it back, so an empty line in the
    // text stays one on the page.
    std::istringstream text(help.text);
    while (std::getline(text, line)) man << Roff(line) << "\n";
    man << ".fi\n";
  }
  return man.str();
}

// Builds a script for the user's shell to load; nothing is run here. The words are copied from the
// table into the script, so a saved one has to be made again after the table changes. Any shell
// name but exactly "bash" or "zsh" gives an empty string, which is the only sign of it.
std::string CliHelp::Completion(const std::string& shell) {
  std::ostringstream script;
  if (shell == "bash") {
    // The script's loop looks for the command word before the cursor and steps over --home and -a
    // together with their values: in "velquor-cli -a me ls -" it passes "-a" and "me" and stops at
    // ls. While there is no command yet, the command names and global options are offered.
    script
        << "# bash completion for velquor-cli\n_velquor_cli() {\n"
        << "  local cur=${COMP_WORDS[COMP_CWORD]} command=\"\" i\n"
        << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
        << "    case ${COMP_WORDS[i]} in --home|-a) ((i++)) ;; -*) ;; *) command=${COMP_WORDS[i]}; "
           "break ;; esac\n  done\n"
        << "  local words\n  case $command in\n"
        << "    \"\") words=\"" << CommandWords() << " --home -a --version --help\" ;;\n";
    for (const CommandHelp& help : kCommands)
      script << "    " << help.name << ") words=\"" << help.options << " -h\" ;;\n";
    // The table's words that begin with what is typed come first. Once the command is known and
    // the word does not start with a dash, file names are added; compgen -f takes them from the
    // local file system, not from the disk in the mailbox.
    script << "  esac\n"
           << "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
           << "  [[ -n $command && $cur != -* ]] && COMPREPLY+=($(compgen -f -- \"$cur\"))\n"
           << "}\ncomplete -F _velquor_cli velquor-cli\n";
  } else if (shell == "zsh") {
    // The #compdef line has to come first in the file: zsh's compinit reads it there to learn
    // which program the function completes.
    script << "#compdef velquor-cli\n# zsh completion for velquor-cli\n_velquor_cli() {\n"
           << "  local -a commands\n  commands=(\n";
    for (const CommandHelp& help : kCommands)
      script << "    '" << help.name << ":" << help.summary << "'\n";
    // zsh counts words from 1 and the program is the first, so CURRENT 2 means the command itself
    // is being typed. After that, $words[2] picks the option list.
    script << "  )\n  if (( CURRENT == 2 )); then\n    _describe command commands\n"
           << "    return\n  fi\n  case $words[2] in\n";
    // The -- ends compadd's own options; without it a list such as "--json -h" would be read as
    // settings for compadd and not as words to offer.
    for (const CommandHelp& help : kCommands)
      script << "    " << help.name << ") compadd -- " << help.options << " -h; _files ;;\n";
    // zsh runs an autoloaded completion file as the function's body at its first use, so the file
    // ends by calling the function it has just defined; otherwise that first completion would
    // offer nothing.
    script << "  esac\n}\n_velquor_cli \"$@\"\n";
  }
  return script.str();
}
