// Starts and stops private Dovecot IMAP servers for the integration tests, all under one folder:
//   dovecot_fixture start DIR   makes a test CA, a server certificate for "localhost", a passwd
//                               file of test users and two servers on free 127.0.0.1 ports: one
//                               plain only, one with STARTTLS and implicit TLS. Writes DIR/ports.
//                               A fifth allows three sessions per user and address, as
//                               providers cap them. A sixth keeps expunged messages in its
//                               quota unless they leave its trash, and says X-GM-EXT-1, as
//                               Gmail does. A fourth server takes only OAuth2 tokens
//                               (XOAUTH2, OAUTHBEARER), checked by a token-introspection endpoint
//                               of the fixture's own: "good-USER" is USER's access token, any other
//                               token is not.
//   dovecot_fixture stop DIR    stops exactly the servers started in DIR.
// DIR is a link to the servers' own folder under /tmp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/DovecotServer.h"
#include "support/HttpTestServer.h"

namespace {

int Run(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

bool MakeCertificates(const std::string& dir) {
  const std::string d = dir + "/";
  Write(d + "san.ext", "subjectAltName=DNS:localhost\n");
  return Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key",
              "-out", d + "ca.pem", "-days", "30", "-subj", "/CN=Velquor Test CA"}) == 0 &&
         Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
              d + "other-ca.key", "-out", d + "other-ca.pem", "-days", "30", "-subj",
              "/CN=Unknown Test CA"}) == 0 &&
         Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "server.key",
              "-out", d + "server.csr", "-subj", "/CN=localhost"}) == 0 &&
         Run({"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey",
              d + "ca.key", "-CAcreateserial", "-out", d + "server.pem", "-days", "30", "-extfile",
              d + "san.ext"}) == 0;
}

// Test users: user1..user600@example.com with password "secret" (from 201 up the same tests
// on encrypted disks, from 401 up with change messages), and one whose password holds a blank, a
// double quote and a backslash.
std::string Users() {
  std::string users;
  for (int i = 1; i <= 3 * DovecotServer::kVariantUsers; ++i) {
    users += "user" + std::to_string(i) + "@example.com:{PLAIN}secret::::::";
    // One numbered user in every variant takes small messages only, announced; two have small
    // mailboxes.
    const int n = (i - 1) % DovecotServer::kVariantUsers + 1;
    if (n == DovecotServer::kSmallTableUser)
      users += "userdb_quota_max_mail_size=24k userdb_imap_capability=+APPENDLIMIT=24576";
    if (n == DovecotServer::kSmallMailboxUser || n == DovecotServer::kOtherSmallMailboxUser)
      users += "userdb_quota_rule=*:storage=300K";
    users += "\n";
  }
  users += "quote@example.com:{PLAIN}pa ss\"w\\rd::::::\n";
  // A small mailbox: appends beyond it are refused with [OVERQUOTA].
  users += "quota@example.com:{PLAIN}secret::::::userdb_quota_rule=*:storage=300K\n";
  users += "fills@example.com:{PLAIN}secret::::::userdb_quota_rule=*:storage=300K\n";
  users += "full@example.com:{PLAIN}secret::::::userdb_quota_rule=*:storage=300K\n";
  // Small messages only, as providers limit them (advertised as APPENDLIMIT).
  users +=
      "limit@example.com:{PLAIN}secret::::::userdb_quota_max_mail_size=24k "
      "userdb_imap_capability=+APPENDLIMIT=24576\n";
  // Messages up to 1.2 MB, refused beyond without saying so beforehand (as Microsoft does), and
  // up to 700 KB, announced.
  users += "small@example.com:{PLAIN}secret::::::userdb_quota_max_mail_size=1200k\n";
  users +=
      "announced@example.com:{PLAIN}secret::::::userdb_quota_max_mail_size=700k "
      "userdb_imap_capability=+APPENDLIMIT=716800\n";
  // Stores its messages compressed: files of many GiB of zeros take little room.
  users += "big@example.com:{PLAIN}secret::::::userdb_zlib_save=gz userdb_zlib_save_level=1\n";
  return users;
}

// Capabilities of the server that offers neither IDLE nor QRESYNC, as many providers do.
constexpr const char* kBasicCapabilities =
    "IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE LITERAL+ UIDPLUS NAMESPACE";

// Gmail's ways, imitated: an expunged message stays in "All Mail" and counts against the quota,
// unless it was moved to the trash (which leaves no other copy behind) and expunged there.
constexpr const char* kGmailPlugins =
    "  lazy_expunge = All Mail\n  lazy_expunge_exclude = \\Trash\n"
    "  lazy_expunge_only_last_instance = yes\n"
    "  quota_rule = *:storage=100M\n";
constexpr const char* kGmailMailboxes =
    "namespace inbox {\n  inbox = yes\n  separator = /\n"
    "  mailbox Trash {\n    special_use = \\Trash\n    auto = create\n  }\n"
    "  mailbox \"All Mail\" {\n    special_use = \\All\n    auto = create\n  }\n}\n";

std::string Config(const std::string& dir, const std::string& name, bool tls, int imap_port,
                   int imaps_port) {
  const std::string d = dir + "/";
  std::ostringstream c;
  c << "base_dir = " << d << "run-" << name << "\nstate_dir = " << d << "state-" << name
    << "\nlog_path = " << d << "dovecot-" << name << ".log\n"
    << "protocols = imap\nlisten = 127.0.0.1\nauth_mechanisms = "
    << (name == "oauth" ? "xoauth2 oauthbearer" : "plain login") << "\n"
    << "auth_failure_delay = 0\nmail_max_userip_connections = " << (name == "capped" ? 3 : 500)
    << "\n"
    << "imap_max_line_length = 1M\nmail_location = maildir:~/Maildir\n"
    // IDLE tells of a change when inotify does; where the machine has no inotify instance
    // left (many test programs at once), the server looks for itself this often instead.
    << "mailbox_idle_check_interval = 1 secs\n"
    << "first_valid_uid = 1\nfirst_valid_gid = 1\n"
    << "mail_plugins = $mail_plugins quota zlib" << (name == "gmail" ? " lazy_expunge" : "") << "\n"
    << "protocol imap {\n  mail_plugins = $mail_plugins imap_quota\n";
  if (name == "basic") c << "  imap_capability = " << kBasicCapabilities << "\n";
  // Gmail answers a FETCH of a message it cannot read now with NO ("Some messages could not
  // be FETCHed") after the others, and the session goes on.
  if (name == "gmail") c << "  imap_capability = +X-GM-EXT-1\n  imap_fetch_failure = no-after\n";
  c << "}\nplugin {\n  quota = maildir:User quota\n";
  if (name == "gmail") c << kGmailPlugins;
  c << "}\n";
  if (name == "gmail") c << kGmailMailboxes;
  if (tls) {
    c << "ssl = yes\nssl_cert = <" << d << "server.pem\nssl_key = <" << d << "server.key\n"
      << "disable_plaintext_auth = yes\n";
  } else {
    c << "ssl = no\ndisable_plaintext_auth = no\n";
  }
  if (name == "oauth")
    c << "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " << d
      << "oauth2.conf.ext\n}\n";
  else
    c << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << d
      << "users\n}\n";
  struct passwd* self = getpwuid(getuid());
  std::string owner = getuid() == 0 ? "dovecot" : self->pw_name;
  c << "userdb {\n  driver = static\n  args = uid=" << owner << " gid=" << owner << " home=" << d
    << "mail/%u\n}\n";
  if (getuid() != 0)
    c << "default_login_user = " << owner << "\ndefault_internal_user = " << owner << "\n";
  // No growing wait after failed logins from 127.0.0.1: the tests fail logins on purpose.
  c << "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n";
  // A mailbox of a million messages (the benchmarks' largest disk) is more than the default
  // 256 MB lets a session select.
  c << "service imap {\n  vsz_limit = 2G\n}\n";
  c << "service imap-login {\n  inet_listener imap {\n    port = " << imap_port << "\n  }\n";
  c << "  inet_listener imaps {\n    port = " << imaps_port << "\n";
  if (tls) c << "    ssl = yes\n";
  c << "  }\n}\n";
  return c.str();
}

int Stop(const std::string& dir);

// The token-introspection endpoint (RFC 7662) the OAuth2 server asks, in a process of its own
// that lives until stop; its settings go into DIR/oauth2.conf.ext.
bool StartIntrospection(const std::string& dir) {
  HttpTestServer endpoint([](const HttpTestServer::Request& request) {
    auto token = request.form.find("token");
    const std::string prefix = "good-";
    if (token == request.form.end() || token->second.rfind(prefix, 0) != 0)
      return HttpTestServer::Answer{200, "{\"active\": false}"};
    return HttpTestServer::Answer{
        200, "{\"active\": true, \"username\": \"" + token->second.substr(prefix.size()) + "\"}"};
  });
  if (!endpoint.Listen()) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    setsid();
    const int null = open("/dev/null", O_RDWR);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, fd);
    endpoint.Serve();
    _exit(0);
  }
  return Write(dir + "/introspect.pid", std::to_string(child) + "\n") &&
         Write(dir + "/oauth2.conf.ext",
               "introspection_mode = post\nintrospection_url = " + endpoint.Url("/introspect") +
                   "\nforce_introspection = yes\nusername_attribute = username\n"
                   "active_attribute = active\nactive_value = true\n");
}

// The servers' files live in a folder of their own under /tmp, and DIR links to it: Dovecot's
// auth and mail processes run as the dovecot user, which may not pass through the folders
// above DIR (a checkout under a private mode-0700 folder).
std::string MakeServerFolder(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  char pattern[] = "/tmp/velquor-dovecot-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return std::string();
  const std::string real = pattern;
  chmod(real.c_str(), 0755);
  if (symlink(real.c_str(), dir.c_str()) != 0) return std::string();
  return real;
}

int Start(const std::string& link) {
  Stop(link);  // servers a crashed run left behind in this folder
  const std::string dir = MakeServerFolder(link);
  if (dir.empty()) {
    fprintf(stderr, "dovecot_fixture: cannot make the servers' folder for %s\n", link.c_str());
    return 1;
  }
  const std::string mail = dir + "/mail";
  mkdir(mail.c_str(), 0755);
  if (getuid() == 0) {
    struct passwd* dovecot = getpwnam("dovecot");
    if (dovecot == nullptr || chown(mail.c_str(), dovecot->pw_uid, dovecot->pw_gid) != 0) {
      fprintf(stderr, "dovecot_fixture: no dovecot user to own the mail folder\n");
      return 1;
    }
  }
  if (!MakeCertificates(dir) || !Write(dir + "/users", Users())) {
    fprintf(stderr, "dovecot_fixture: cannot make certificates\n");
    return 1;
  }
  const int plain = FreePort(), starttls = FreePort(), tls = FreePort(), unused = FreePort();
  const int basic = FreePort(), unused_basic = FreePort();
  const int oauth = FreePort(), unused_oauth = FreePort();
  const int capped = FreePort(), unused_capped = FreePort();
  const int gmail = FreePort(), unused_gmail = FreePort();
  if (!StartIntrospection(dir)) {
    fprintf(stderr, "dovecot_fixture: cannot start the token-introspection endpoint\n");
    return 1;
  }
  struct Instance {
    std::string name;
    bool tls;
    int imap;
    int imaps;
  };
  for (const Instance& i :
       {Instance{"plain", false, plain, unused}, Instance{"tls", true, starttls, tls},
        Instance{"basic", false, basic, unused_basic},
        Instance{"oauth", false, oauth, unused_oauth},
        Instance{"capped", false, capped, unused_capped},
        Instance{"gmail", false, gmail, unused_gmail}}) {
    std::string config = dir + "/dovecot-" + i.name + ".conf";
    Write(config, Config(dir, i.name, i.tls, i.imap, i.imaps));
    if (Run({"dovecot", "-c", config}) != 0) {
      fprintf(stderr, "dovecot_fixture: dovecot did not start (%s)\n", config.c_str());
      return 1;
    }
  }
  for (int tries = 0; !(Accepts(plain) && Accepts(starttls) && Accepts(tls) && Accepts(basic) &&
                        Accepts(oauth) && Accepts(capped) && Accepts(gmail));
       ++tries) {
    if (tries > 100) {
      fprintf(stderr, "dovecot_fixture: servers do not accept connections\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Write(dir + "/ports",
        "plain=" + std::to_string(plain) + "\nstarttls=" + std::to_string(starttls) +
            "\ntls=" + std::to_string(tls) + "\nbasic=" + std::to_string(basic) +
            "\noauth=" + std::to_string(oauth) + "\ncapped=" + std::to_string(capped) +
            "\ngmail=" + std::to_string(gmail) + "\n");
  printf("dovecot: plain %d, starttls %d, tls %d in %s (%s)\n", plain, starttls, tls, link.c_str(),
         dir.c_str());
  return 0;
}

int Stop(const std::string& dir) {
  std::ifstream introspection(dir + "/introspect.pid");
  pid_t endpoint = 0;
  if (introspection >> endpoint && endpoint > 0) kill(endpoint, SIGTERM);
  // Every server is asked at once and they end side by side: each takes seconds to close.
  std::vector<pid_t> masters;
  for (const char* name : {"plain", "tls", "basic", "oauth", "capped", "gmail"}) {
    std::ifstream pid_file(dir + "/run-" + name + "/master.pid");
    pid_t pid = 0;
    if (!(pid_file >> pid) || pid <= 0) continue;
    if (kill(pid, SIGTERM) == 0) masters.push_back(pid);
  }
  for (int tries = 0; tries < 200 && !masters.empty(); ++tries) {
    std::erase_if(masters, [](pid_t pid) { return kill(pid, 0) != 0; });
    if (!masters.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The servers' folder under /tmp goes with them; the link stays until the next start.
  std::error_code ignored;
  if (std::filesystem::is_symlink(dir, ignored))
    std::filesystem::remove_all(std::filesystem::read_symlink(dir, ignored), ignored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Dovecot's configuration needs absolute paths.
  const std::string dir = argc == 3 ? std::filesystem::absolute(argv[2]).string() : "";
  if (argc == 3 && strcmp(argv[1], "start") == 0) return Start(dir);
  if (argc == 3 && strcmp(argv[1], "stop") == 0) return Stop(dir);
  fprintf(stderr, "usage: dovecot_fixture start|stop DIR\n");
  return 2;
}
