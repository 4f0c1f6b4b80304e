#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// Form posts to an OAuth2 provider's endpoints over HTTPS (plain HTTP only to this machine's
// loopback address, where a test or a local helper answers). One call, one connection.
class HttpClient {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  struct Reply {
    long status = 0;
    std::string body;
  };

  // Posts `fields` as application/x-www-form-urlencoded. False, with `why`, when no answer
  // came (any HTTP status is an answer).
  static bool PostForm(const std::string& url, const Fields& fields, Reply& reply,
                       std::string& why);
  // https, or http to 127.0.0.1, [::1] or localhost: a token never crosses a network in clear.
  static bool SafeUrl(const std::string& url);
  static std::string Encode(const Fields& fields);
  static std::string Escape(const std::string& text);
  static std::string Unescape(const std::string& text);
  // "a=1&b=x%20y" (a query or a form body) as its names and values.
  static std::map<std::string, std::string> ParseForm(const std::string& form);

  static constexpr long kTimeoutSeconds = 30;
  static constexpr size_t kMaxBody = 1 << 20;
};
