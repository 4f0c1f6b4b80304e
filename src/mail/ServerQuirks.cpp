/*
 * Sets per-server flags from the greeting's text and the login's domain.
 */
#include "mail/ServerQuirks.h"

void ServerQuirks::Greeted(const std::string& greeting) {
  literal_ends_append = greeting.find("QQMail") != std::string::npos;
}

void ServerQuirks::SignedIn(const std::string& user, const std::string& provider_domain) {
  const size_t at = user.find('@');
  const std::string domain = at == std::string::npos ? user : user.substr(at + 1);
  headers_from_message = !provider_domain.empty() && domain == provider_domain;
}
