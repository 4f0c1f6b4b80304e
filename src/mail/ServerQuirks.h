#pragma once

#include <string>

// What a provider's server does unlike the protocol, and how the client meets it, decided in
// this one place: from the server's greeting, and from the provider the account belongs to.
struct ServerQuirks {
  // The end of an APPEND's literal ends the command: no line end follows it, and several
  // messages never share one command (QQ Mail's servers, known by their greeting).
  bool literal_ends_append = false;
  // Header fetches are answered wrongly: each header is read from its message instead, on a
  // session made anew afterwards (the provider of `provider_domain`, for its own addresses).
  bool headers_from_message = false;

  // What the greeting tells of the server.
  void Greeted(const std::string& greeting);
  // What the provider tells of the account `user`; `provider_domain` names the mail domain
  // whose server answers header fetches wrongly ("" for none).
  void SignedIn(const std::string& user, const std::string& provider_domain);
};
