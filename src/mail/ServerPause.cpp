#include "mail/ServerPause.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "mail/ImapResponse.h"

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool Has(const std::string& text, const char* words) {
  return text.find(words) != std::string::npos;
}

// "suggested backoff time: 1500 milliseconds" -> 1500; 0 when not said.
long long NamedMs(const std::string& text) {
  const char* marker = "backoff time:";
  const size_t at = text.find(marker);
  if (at == std::string::npos) return 0;
  const long long value =
      std::strtoll(text.c_str() + at + std::char_traits<char>::length(marker), nullptr, 10);
  // A day at most: a garbled number must not stop the account for longer.
  return std::clamp<long long>(value, 0, 24LL * 3600 * 1000);
}

}  // namespace

// Decided by the response code first (RFC 5530); the words count where providers say it
// without one.
ServerPause ServerPause::Read(const std::string& answer) {
  const ImapResponse response = ImapResponse::Read(answer);
  const std::string& code = response.code;
  const std::string text = Lower(answer);
  ServerPause pause;
  pause.too_many_sessions = Has(text, "maximum number of connections") ||
                            Has(text, "too many simultaneous connections") ||
                            Has(text, "too many connections");
  const bool bye = response.status == "BYE";
  pause.asked = pause.too_many_sessions || code == "THROTTLED" || code == "UNAVAILABLE" ||
                (code == "OVERQUOTA" && (Has(text, "bandwidth") || Has(text, "command"))) ||
                Has(text, "request is throttled") || Has(text, "backoff time:") ||
                (bye && (Has(text, "session expired") || Has(text, "throttl")));
  if (pause.asked) pause.ms = NamedMs(text);
  return pause;
}
