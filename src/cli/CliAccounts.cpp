// The account commands of velquor-cli: add, list, password, passphrase, key, set, default,
// remove.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "cli/CliApp.h"
#include "cli/CliFormat.h"
#include "cli/PhaseLine.h"
#include "service/AccountService.h"
#include "service/DiskService.h"
#include "service/ProviderPresets.h"

// Finds the method for the word after `account` and returns its result as the command's own. The
// word is taken off the list first, so in each of these methods args_.args[0] is the first
// argument after the subcommand.
int CliApp::AccountCommand() {
  if (args_.args.empty())
    return Usage("account needs add, list, password, passphrase, key, set, default or remove");
  std::string sub = args_.args.front();
  args_.args.erase(args_.args.begin());
  using Command = int (CliApp::*)();
  const std::pair<const char*, Command> commands[] = {{"add", &CliApp::AccountAdd},
                                                      {"list", &CliApp::AccountList},
                                                      {"remove", &CliApp::AccountRemove},
                                                      {"password", &CliApp::AccountPassword},
                                                      {"set", &CliApp::AccountSet},
                                                      {"default", &CliApp::AccountDefault},
                                                      {"passphrase", &CliApp::AccountPassphrase},
                                                      {"key", &CliApp::AccountKey}};
  for (const auto& [name, command] : commands) {
    if (sub == name) return (this->*command)();
  }
  return Usage("unknown account command " + sub);
}

// Checks options and collects secrets before it contacts the server, so that a mistake in the
// command line costs no login. Nothing is saved here directly: AccountService or the OAuth path
// does it as the last step.
int CliApp::AccountAdd() {
  if (args_.args.size() != 1 && args_.args.size() != 3)
    return Usage("account add needs USER [HOST PORT]");
  AccountInfo account;
  account.user = args_.args[0];
  // Without HOST and PORT the provider's own settings are taken, found by the domain.
  if (args_.args.size() == 1 && !TakePreset(account)) return 1;
  if (args_.args.size() == 3) {
    account.host = args_.args[1];
    account.ssl_flag = args_.Has("--tls") ? 1 : 0;
    // PORT is stored as if --port had been given, so one range check covers both ways of writing
    // it. It replaces a --port option on the same command line.
    args_.options["--port"] = args_.args[2];
  }
  // These are the values that hold when the options are absent: the preset's port and parts of 10
  // MB. A --port given with USER alone overrides the preset.
  long port = account.port, part_size = 10;
  if (!args_.Number("--port", 1, 65535, port) ||
      !args_.Number("--part-size", kMinPartSizeMb, kMaxPartSizeMb, part_size))
    return Usage(args_.error);
  account.port = static_cast<int>(port);
  account.part_size = static_cast<int>(part_size);
  if (!AccountService::IsMailAddress(account.user))
    return Fail("not a mail address: " + account.user);
  // A new account has no stored password to fall back on, so one is asked for whenever the sign-in
  // method uses a password.
  if (const int refused = ReadSignIn(account, true); refused != 0) return refused;
  const bool require_tls = args_.Has("--require-tls");
  const bool encrypt = args_.Has("--encrypt");
  if (encrypt && args_.Has("--oauth"))
    return Usage("--encrypt goes with a password or --token-command sign-in");
  // The OAuth path ends the command here, so the passphrase and key file steps below concern the
  // other sign-in methods.
  if (args_.Has("--oauth"))
    return OAuthSignInAndSave(account, require_tls, "account " + account.user + " added");
  std::string passphrase;
  // The passphrase and the key file are both read before the sign-in starts, so an unreadable file
  // or two entries that differ stop the command while nothing has been changed.
  if (encrypt &&
      !ReadNewPassphrase("--passphrase-file", "VELQUOR_PASSPHRASE", "passphrase", passphrase))
    return 1;
  if (encrypt && passphrase.empty()) return Fail("an empty passphrase protects nothing");
  if (args_.Has("--key-file") && !encrypt) return Usage("--key-file goes with --encrypt");
  std::string key_line;
  if (args_.Has("--key-file") && !ReadKeyFile(args_.options.at("--key-file"), key_line)) return 1;
  AccountService accounts(&notifier_);
  bool used_tls = false;
  ServiceResult added;
  {
    const std::string doing = encrypt ? "signing in to " + account.host +
                                            " and deriving the disk's key from the passphrase"
                                      : "signing in to " + account.host;
    // The surrounding block ends the PhaseLine before the result or an error is printed. The
    // lambda holds its own copy of the text, and the terminal test looks at stderr, so redirecting
    // stdout does not affect it.
    PhaseLine phase([doing] { return doing; }, isatty(STDERR_FILENO) != 0);
    added = encrypt ? accounts.SetEncrypted(account, passphrase, require_tls, &used_tls, key_line)
                    : accounts.Set(account, require_tls, &used_tls);
  }
  if (!added.ok()) return SetFailed(account, added, "the account was not saved: ");
  // TLS is announced as required when the option asked for it, and also when the login reported
  // that it used TLS without being asked.
  printf("account %s added%s%s\n", account.user.c_str(), encrypt ? " (encrypted disk)" : "",
         used_tls || require_tls ? " (TLS required from now on)" : "");
  return 0;
}

// Fills in host, port, TLS and sign-in method from the address. On false the reason has already
// been printed, so the caller just returns its failure code.
bool CliApp::TakePreset(AccountInfo& account) {
  const ProviderPreset* preset = ProviderPresets::ForAddress(account.user, true);
  if (preset == nullptr) {
    Fail("no settings are known for " + account.user + ": give HOST and PORT");
    return false;
  }
  account.host = preset->host;
  account.port = preset->port;
  account.ssl_flag = preset->tls ? 1 : 0;
  account.sign_in = preset->sign_in;
  bool uses_token = false;
  AccountService::SignInMethod(preset->sign_in, uses_token);
  // A provider that signs in with tokens needs a decision from the user. Without any of the three
  // options the command stops here with the provider's own hint; --auth counts as a decision
  // because it replaces the preset's method.
  if (uses_token && !args_.Has("--auth") && !args_.Has("--token-command") &&
      !args_.Has("--oauth")) {
    Fail(std::string(preset->name) + ": " + preset->hint_english);
    return false;
  }
  // This goes to stderr, which leaves stdout to the result of the command.
  fprintf(stderr, "%s: %s port %d%s; %s\n", preset->name, preset->host, preset->port,
          preset->tls ? " with TLS" : "", preset->hint_english);
  return true;
}

// Brings the sign-in fields of `account` in line with the options and returns 0 to go on, or the
// exit code of a refusal already explained. Options override what the account holds, so the same
// code serves a preset, a stored account and explicit settings. The OAuth sign-in itself is not
// done here: for --oauth the method returns 0 and the caller goes on to OAuthSignInAndSave.
int CliApp::ReadSignIn(AccountInfo& account, bool password_wanted) {
  auto auth = args_.options.find("--auth");
  if (auth != args_.options.end()) account.sign_in = auth->second;
  auto command = args_.options.find("--token-command");
  if (command != args_.options.end()) account.token_command = command->second;
  bool uses_token = false;
  if (!AccountService::SignInMethod(account.sign_in, uses_token))
    return Usage("--auth takes password, plain, login, xoauth2 or oauthbearer");
  const bool oauth = args_.Has("--oauth");
  if (oauth && command != args_.options.end()) return Usage("--oauth or --token-command, not both");
  // A token method needs a source for its tokens: a command given now, a command or grant the
  // account already has, or the --oauth sign-in that follows. If none of these is there, the login
  // could not work, so it is refused here.
  if (uses_token) {
    if (command != args_.options.end()) {
      account.oauth.clear();  // the command replaces the account's own grant
      account.pwd.clear();
    } else if (account.token_command.empty() && account.oauth.empty() && !oauth) {
      return Usage("--auth " + account.sign_in + " needs --token-command CMD or --oauth");
    }
    return 0;
  }
  if (command != args_.options.end())
    return Usage("--token-command goes with --auth xoauth2 or --auth oauthbearer");
  // Reached when the method in force uses a password. If --auth chose it, the two options
  // contradict each other; if it came from the account or the preset, --oauth may replace it.
  if (oauth && auth != args_.options.end())
    return Usage("--oauth signs in with xoauth2 or oauthbearer");
  if (oauth) return 0;
  // An account holds one kind of sign-in at a time, so a password method drops the token command
  // and the grant. With password_wanted false the password already in `account` is kept without
  // asking.
  account.token_command.clear();
  account.oauth.clear();
  return password_wanted && !ReadPassword(account.pwd) ? 1 : 0;
}

// The password never comes from the command line: from --password-file, VELQUOR_PASSWORD,
// standard input (--password-stdin), or a prompt without echo when that is a terminal.
bool CliApp::ReadPassword(std::string& password) {
  return ReadSecret("--password-file", "VELQUOR_PASSWORD", "--password-stdin", "password",
                    password);
}

// The first source present decides, in the order file, environment variable, standard input,
// prompt. There is no falling back: an unreadable file fails even when the variable is set. A
// variable set to nothing still counts as present and gives an empty secret, so callers that
// cannot accept one must test for it. `prompted` tells the caller whether a person typed the
// secret.
bool CliApp::ReadSecret(const char* file_option, const char* variable, const char* stdin_switch,
                        const char* label, std::string& secret, bool* prompted) {
  if (prompted != nullptr) *prompted = false;
  auto file = args_.options.find(file_option);
  const char* from_environment = std::getenv(variable);
  const std::string what = label;
  bool read = false;
  if (file != args_.options.end()) {
    std::ifstream in(file->second);
    // Only the first line is the secret. A file with no content fails, while one that starts with
    // an empty line gives an empty secret.
    read = in && std::getline(in, secret);
    if (!read) Fail("cannot read the " + what + " from " + file->second);
  } else if (from_environment != nullptr) {
    secret = from_environment;
    read = true;
  } else if ((stdin_switch != nullptr && args_.Has(stdin_switch)) || !isatty(STDIN_FILENO)) {
    // Input that is not a terminal is read even without the switch, so a pipe works for secrets
    // that have no such switch. One line is taken, and the next secret can come from the line
    // after it.
    read = static_cast<bool>(std::getline(std::cin, secret));
    if (!read) Fail("no " + what + " on standard input");
  } else {
    read = PromptPassword(secret, label);
    if (prompted != nullptr) *prompted = true;
    if (!read) Fail("no " + what + " given");
  }
  // A line saved with Windows line ends arrives as "abc\r", as getline removes the "\n" alone.
  // Left in place, the "\r" would become part of the secret.
  if (read && !secret.empty() && secret.back() == '\r') secret.pop_back();
  return read;
}

// Asks a second time only when the first entry was typed at a prompt without echo, where a slip
// would go unseen. A new passphrase from a file, a variable or a pipe is taken as it is. An empty
// one is passed on, and the callers refuse it.
bool CliApp::ReadNewPassphrase(const char* file_option, const char* variable, const char* label,
                               std::string& passphrase) {
  bool prompted = false;
  if (!ReadSecret(file_option, variable, nullptr, label, passphrase, &prompted)) return false;
  if (!prompted) return true;
  std::string again;
  if (!PromptPassword(again, "the same again")) {
    Fail(std::string("no ") + label + " given");
    return false;
  }
  if (again == passphrase) return true;
  Fail(std::string("the two ") + label + "s differ: nothing was changed");
  return false;
}

bool CliApp::PromptPassword(std::string& password, const char* label) {
  fprintf(stderr, "%s: ", label);
  fflush(stderr);
  struct termios saved {};
  // tcgetattr fails when standard input is not a terminal. Then there is no echo to turn off and
  // no saved state to put back, so both steps depend on this result.
  bool quiet = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    struct termios silent = saved;
    // Clears the echo bit alone and leaves the terminal's other settings as they were, so line
    // editing still works while typing.
    silent.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &silent);
  }
  bool read = static_cast<bool>(std::getline(std::cin, password));
  // The settings are restored whether or not a line was read; otherwise the user's shell would be
  // left without echo after an end of input.
  if (quiet) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  // The Enter key was not echoed either, so the cursor is still on the prompt's line.
  fprintf(stderr, "\n");
  return read;
}

// --yes, or "y" typed on a terminal; anything else is no.
bool CliApp::Confirm(const std::string& question) {
  if (args_.Has("--yes") || args_.Has("-y")) return true;
  // Without a terminal the answer is no at once. Piped input is not read as an answer, so a script
  // has to pass --yes.
  if (!isatty(STDIN_FILENO)) return false;
  fprintf(stderr, "%s [y/N] ", question.c_str());
  fflush(stderr);
  std::string answer;
  // "Y" and "yes" count as agreement too. End of input is a no.
  return std::getline(std::cin, answer) && (answer == "y" || answer == "Y" || answer == "yes");
}

// The account the first argument names; false, with the reason said, when there is none.
bool CliApp::FindAccount(AccountService& accounts, AccountInfo& account) {
  // Reads args[0] without a test, so each caller must have checked the number of arguments first.
  if (accounts.Find(args_.args[0], account).ok()) return true;
  Fail("no account " + args_.args[0]);
  return false;
}

// Puts together one message from the server address, the user, the kind of error and, when there
// are any, the server's own words. The result is that of Fail, so callers can return it directly.
int CliApp::LoginFailed(const AccountInfo& account, NetError error, const std::string& words) {
  std::string text = "cannot log in to " + account.host + ":" + std::to_string(account.port) +
                     " as " + account.user + ": " + NetErrorEnglish(error);
  if (!words.empty()) text += " (the server said: " + words + ")";
  // What the provider needs, where a refusal may come from not having done it.
  const bool refused = error == NetError::kAuthFailed || error == NetError::kLoginRefused ||
                       error == NetError::kLoginDisabled;
  // The provider's hint is looked up only when the login itself was turned down. After a network
  // error it would point the user to the wrong cause.
  const ProviderPreset* preset =
      refused ? ProviderPresets::ForAddress(account.user, false) : nullptr;
  if (preset != nullptr) text += "\n" + std::string(preset->name) + ": " + preset->hint_english;
  return Fail(text);
}

// The changed account is saved only after the server took its login; the workers use it from
// their next start, and a refusal the server gave the old one is forgotten.
int CliApp::CheckAndSave(AccountService& accounts, AccountInfo& account, const std::string& done) {
  const ServiceResult saved = accounts.Set(account, false);
  if (!saved.ok()) return SetFailed(account, saved, "the change was not saved: ");
  printf("%s\n", done.c_str());
  return 0;
}

// Turns a failed service result into one message and an exit code. `not_saved` says what did not
// happen and opens most of the messages; a failed login and an existing account are worded without
// it. A code not named here is reported as a catalog problem, so a new ServiceCode with another
// cause needs its own branch.
int CliApp::SetFailed(const AccountInfo& account, const ServiceResult& result,
                      const std::string& not_saved) {
  if (result.code == ServiceCode::kConnection)
    return LoginFailed(account, result.net, result.detail);
  if (result.code == ServiceCode::kAccountExists)
    return Fail("account " + account.user + " exists already");
  if (result.code == ServiceCode::kSignIn)
    return Fail(not_saved + "the OAuth2 sign-in failed: " + result.detail);
  if (result.code == ServiceCode::kDiskKey)
    return Fail(not_saved + "the encrypted disk's key: " + result.detail);
  if (result.code == ServiceCode::kEncryptedDisk)
    return Fail(not_saved +
                "the account keeps an encrypted disk (mailbox velquor-enc) and no "
                "plain one: add it with velquor-cli account add " +
                account.user + " --encrypt");
  return Fail(not_saved + CatalogProblem());
}

int CliApp::AccountPassword() {
  if (args_.args.size() != 1) return Usage("account password needs USER");
  AccountService accounts(&notifier_);
  AccountInfo account;
  if (!FindAccount(accounts, account)) return 1;
  // An account with an OAuth grant does not sign in with a password, so a new one would have no
  // use. The message names the command that renews the grant instead.
  if (!account.oauth.empty())
    return Fail(account.user + " signs in with " + account.oauth +
                " and has no password here: sign in again with account set " + account.user +
                " --oauth");
  // The new password changes only this copy of the account. If CheckAndSave is refused, the stored
  // password remains.
  if (!ReadPassword(account.pwd)) return 1;
  return CheckAndSave(accounts, account, "password of " + account.user + " changed");
}

// The current passphrase opens the disk's key message; the new one wraps the same key, so no
// file is sealed again.
int CliApp::AccountPassphrase() {
  if (args_.args.size() != 1) return Usage("account passphrase needs USER");
  AccountService accounts(&notifier_);
  AccountInfo account;
  if (!FindAccount(accounts, account)) return 1;
  // An empty disk_key is how an account without an encrypted disk is recognised, here as in
  // AccountKey and AccountList.
  if (account.disk_key.empty()) return Fail(account.user + " is not an encrypted disk");
  std::string current, fresh;
  // The current passphrase is asked once and the new one twice, since a mistyped current one is of
  // no lasting harm. When both come from a pipe, the first line is the current passphrase and the
  // second the new one.
  if (!ReadSecret("--passphrase-file", "VELQUOR_PASSPHRASE", nullptr, "passphrase", current) ||
      !ReadNewPassphrase("--new-passphrase-file", "VELQUOR_NEW_PASSPHRASE", "new passphrase",
                         fresh))
    return 1;
  if (fresh.empty()) return Fail("an empty passphrase protects nothing");
  const ServiceResult changed = accounts.ChangePassphrase(account, current, fresh);
  // This outcome is tested before the general failure because the new passphrase already works.
  // The general message would say that it was not changed.
  if (changed.code == ServiceCode::kMailboxKept)
    return Fail("the new passphrase opens the disk, but the old key message stays: " +
                changed.detail);
  if (!changed.ok()) return SetFailed(account, changed, "the passphrase was not changed: ");
  printf("passphrase of %s changed\n", account.user.c_str());
  return 0;
}

// `account key export FILE`: the disk's key wrapped under a passphrase, which
// `account add ... --encrypt --key-file FILE` puts back where the disk's key message went.
int CliApp::AccountKey() {
  if (args_.args.size() != 2 || args_.args[0] != "export")
    return Usage("account key needs export FILE");
  // The arguments hold no USER here, so PickAccount settles the account, and the rest of the
  // method works on account_.
  if (!PickAccount()) return 1;
  if (account_.disk_key.empty()) return Fail(account_.user + " is not an encrypted disk");
  std::string passphrase, line;
  if (!ReadNewPassphrase("--passphrase-file", "VELQUOR_PASSPHRASE", "passphrase", passphrase))
    return 1;
  if (passphrase.empty()) return Fail("an empty passphrase protects nothing");
  const ServiceResult wrapped =
      AccountService(&notifier_).ExportDiskKey(account_, passphrase, line);
  if (!wrapped.ok()) return SetFailed(account_, wrapped, "the key was not exported: ");
  const std::string& path = args_.args[1];
  // O_EXCL makes the call fail when the path already exists, so an earlier export is never
  // overwritten. Mode 0600 leaves the new file readable and writable by its owner alone.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The key is written as one line with a line end, the form ReadKeyFile takes back.
  const std::string text = line + "\n";
  const bool written =
      fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0 && (close(fd) != 0 || !written)) unlink(path.c_str());
  if (fd < 0 || !written)
    return Fail("cannot write " + path + ": " + (fd < 0 ? strerror(errno) : "short write"));
  printf("the key of %s is in %s (its passphrase opens it)\n", account_.user.c_str(), path.c_str());
  return 0;
}

// Reads the first line and ignores whatever follows. The reason for a failure is printed here, so
// the caller only has to return. A "\r" at the end is dropped so that a file with Windows line
// ends gives the same key.
bool CliApp::ReadKeyFile(const std::string& path, std::string& line) {
  std::ifstream in(path);
  if (!in || !std::getline(in, line) || line.empty()) {
    Fail("cannot read a key from " + path);
    return false;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Starts from the stored account and overrides what the options name, so settings not mentioned
// stay as they are. Apart from the daily budget, the changes are saved together at the end.
int CliApp::AccountSet() {
  if (args_.args.size() != 1) return Usage("account set needs USER");
  if (args_.Has("--tls") && args_.Has("--no-tls")) return Usage("--tls or --no-tls, not both");
  AccountService accounts(&notifier_);
  AccountInfo account;
  if (!FindAccount(accounts, account)) return 1;
  // The budget has its own call for saving and comes first, so it is in place even if the login
  // needed for the other changes fails later.
  if (args_.Has("--daily-down") || args_.Has("--daily-up")) {
    if (const int result = SetDailyBudget(accounts, account); result != 0) return result;
    // The budget alone needs no login.
    const size_t budget_options = args_.Has("--daily-down") + args_.Has("--daily-up");
    // With --daily-down alone there is 1 option and 1 budget option, so the command is finished.
    // With --host as well there are 2 against 1, and the rest of the settings are handled too.
    if (args_.options.size() == budget_options) return 0;
  }
  long port = account.port, part_size = account.part_size;
  if (!args_.Number("--port", 1, 65535, port) ||
      !args_.Number("--part-size", kMinPartSizeMb, kMaxPartSizeMb, part_size))
    return Usage(args_.error);
  auto host = args_.options.find("--host");
  if (host != args_.options.end()) {
    if (host->second.empty()) return Usage("--host needs a name");
    account.host = host->second;
  }
  if (args_.Has("--tls")) account.ssl_flag = 1;
  if (args_.Has("--no-tls")) account.ssl_flag = 0;
  // A password method chosen for an account that signed in with a token needs the password.
  bool had_token = false;
  // The old method has to be looked at before ReadSignIn, which overwrites account.sign_in with
  // the value of --auth.
  AccountService::SignInMethod(account.sign_in, had_token);
  // Going from one password method to another, for example from plain to login, keeps the stored
  // password. Only an account that used tokens and is given --auth is asked for one, and
  // ReadSignIn does so only if the new method uses a password.
  if (const int refused = ReadSignIn(account, had_token && args_.Has("--auth")); refused != 0)
    return refused;
  account.port = static_cast<int>(port);
  account.part_size = static_cast<int>(part_size);
  if (args_.Has("--oauth"))
    return OAuthSignInAndSave(account, false, "account " + account.user + " changed");
  return CheckAndSave(accounts, account, "account " + account.user + " changed");
}

// The bytes the account may move a day, in MB each way; 0 removes the budget.
int CliApp::SetDailyBudget(AccountService& accounts, const AccountInfo& account) {
  // The present limits, turned from bytes into MB, are the starting values, so giving one
  // direction leaves the other alone. With 500 MB up stored, --daily-down 200 saves 200 down and
  // 500 up.
  const DailyBudget::Use use = accounts.DailyUse(account.id);
  long down = static_cast<long>(use.down_limit / kBytesPerMb);
  long up = static_cast<long>(use.up_limit / kBytesPerMb);
  if (!args_.Number("--daily-down", 0, kMaxDailyMb, down) ||
      !args_.Number("--daily-up", 0, kMaxDailyMb, up))
    return Usage(args_.error);
  if (!accounts.SetDailyBudget(account.id, down, up).ok())
    return Fail("the budget was not saved: " + CatalogProblem());
  // 0 is a valid entry that stands for no limit, so it is not shown as "0 MB".
  const auto text = [](long mb) { return mb > 0 ? std::to_string(mb) + " MB" : "no limit"; };
  printf("daily budget of %s: %s down, %s up\n", account.user.c_str(), text(down).c_str(),
         text(up).c_str());
  return 0;
}

int CliApp::AccountDefault() {
  if (args_.args.size() != 1) return Usage("account default needs USER");
  AccountService accounts(&notifier_);
  AccountInfo account;
  if (!FindAccount(accounts, account)) return 1;
  if (!accounts.MakeDefault(account.id).ok()) return Fail("not saved: " + CatalogProblem());
  printf("%s is the default account\n", account.user.c_str());
  return 0;
}

// TLS from the start of the connection takes precedence. The service is asked about a TLS
// requirement only for accounts without it, and "plain" is left for those where neither applies.
const char* CliApp::Security(AccountService& service, const AccountInfo& account) {
  return account.ssl_flag == 1 ? "tls" : service.RequiresTls(account.id) ? "starttls" : "plain";
}

int CliApp::AccountList() {
  AccountService service(&notifier_);
  std::vector<AccountInfo> accounts;
  if (!ReadAccounts(service, accounts)) return 1;
  // The hint goes to stderr and the command carries on, so --json still prints an array, an empty
  // one, on stdout and the exit code is 0.
  if (accounts.empty())
    fprintf(stderr, "velquor-cli: no account yet: add one with velquor-cli account add USER\n");
  if (args_.Has("--json")) {
    std::vector<std::string> items;
    for (const AccountInfo& a : accounts)
      items.push_back(
          CliFormat::JsonObject({{"user", CliFormat::Json(a.user)},
                                 {"host", CliFormat::Json(a.host)},
                                 {"port", CliFormat::JsonNumber(a.port)},
                                 {"security", CliFormat::Json(Security(service, a))},
                                 {"part_size_mb", CliFormat::JsonNumber(a.part_size)},
                                 {"encrypted", CliFormat::JsonBool(!a.disk_key.empty())},
                                 {"default", CliFormat::JsonBool(a.is_default != 0)}}));
    printf("%s\n", CliFormat::JsonArray(items).c_str());
    return 0;
  }
  // One line for each account with tabs between the fields. The default mark is left out when
  // there is a single account, where it would say nothing; the JSON form gives it in every case.
  for (const AccountInfo& a : accounts) {
    printf("%s\t%s\t%d\t%s\t%d MB%s%s\n", a.user.c_str(), a.host.c_str(), a.port,
           Security(service, a), a.part_size, a.disk_key.empty() ? "" : "\tencrypted",
           a.is_default != 0 && accounts.size() > 1 ? "\tdefault" : "");
  }
  return 0;
}

int CliApp::AccountRemove() {
  if (args_.args.size() != 1) return Usage("account remove needs USER");
  AccountService accounts(&notifier_);
  AccountInfo account;
  if (!FindAccount(accounts, account)) return 1;
  // The purge comes before the removal, because it signs in with the settings of the account. If
  // it fails or is not confirmed, the account stays and the command can be run again.
  if (args_.Has("--purge")) {
    int purged = Purge(account);
    if (purged != 0) return purged;
  }
  if (!accounts.Remove(account.id).ok()) return Fail("not removed: " + CatalogProblem());
  printf("account %s removed\n", account.user.c_str());
  return 0;
}

// Deletes every message of this disk from the storage mailbox (the parts and folder tables a
// fresh look at the mailbox finds); messages that are not the disk's stay.
int CliApp::Purge(const AccountInfo& account) {
  // The question comes before the engine is opened, so a no costs no connection and changes
  // nothing.
  if (!Confirm("delete every file of " + account.user + " from the mailbox \"velquor\"?"))
    return Fail("nothing deleted: confirm with --yes");
  // OpenEngine takes no argument, so the account found by AccountRemove is set as the current one
  // before the call, both as a record and by name.
  account_ = account;
  args_.account = account.user;
  if (!OpenEngine()) return 1;
  size_t deleted = 0;
  const ServiceResult purged = DiskService(*engine_, &notifier_).Purge(deleted);
  // Each failure returns a nonzero result through its own message, which keeps AccountRemove from
  // going on. Messages that the mailbox kept count as a failure too, even if others were deleted.
  if (purged.code == ServiceCode::kConnection) return LoginFailed(account, purged.net);
  if (purged.code == ServiceCode::kMailboxKept)
    return Fail("the mailbox kept some messages: " + purged.detail);
  if (!purged.ok())
    return Fail("cannot read the mailbox of " + account.user + ": " + CatalogProblem());
  printf("%zu messages deleted from the mailbox of %s\n", deleted, account.user.c_str());
  return 0;
}
