#pragma once

#include <string>
#include <vector>

// The common mail providers' IMAP settings, found by the address's domain (or, for a domain of
// its own, by the provider that receives its mail: Google Workspace, Microsoft 365), and what
// each needs before a mail program may sign in.
struct ProviderPreset {
  const char* name;
  std::vector<const char*> domains;
  const char* host;
  int port;
  bool tls;                                  // TLS from the start
  const char* sign_in;                       // the sign-in method to use (SaslSignIn's names)
  const char* hint_english;                  // shown after the provider's name
  const char* hint_chinese;                  // names the provider itself
  std::vector<const char*> mail_exchangers;  // MX host suffixes of the provider's hosted domains
  // What the provider takes, where it is known and the server may not say: the largest
  // message (bytes), and the IMAP transfer a day each way (MB; a little under its cap).
  long long append_limit = 0;
  int daily_down_mb = 0;
  int daily_up_mb = 0;
};

class ProviderPresets {
 public:
  // The preset for the address's domain; nullptr when none is known. With `look_up`, a domain
  // not in the table is looked up in the DNS (its MX hosts), which may take a moment.
  static const ProviderPreset* ForAddress(const std::string& address, bool look_up);
  static const std::vector<ProviderPreset>& All();

  // The preset whose mail exchangers one of `mx_hosts` belongs to; nullptr when none.
  static const ProviderPreset* ForMailExchangers(const std::vector<std::string>& mx_hosts);
  // The MX hosts the DNS names for `domain` (empty when none or no answer).
  static std::vector<std::string> LookUpMailExchangers(const std::string& domain);
};
