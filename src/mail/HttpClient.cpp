/*
 * Sends a form with libcurl and hands back the status and body, with the percent-coding that forms
 * and queries need. PostForm checks the URL before anything else, builds the body through Encode
 * and Escape, then blocks on one transfer while Collect gathers the answer into the reply.
 * ParseForm goes the other way and decodes with Unescape. Between calls nothing is kept but
 * libcurl's one-time global setup.
 */
#include "mail/HttpClient.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace {

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl calls this for each piece that arrives, so the limit is held against the running total:
// 1048576 bytes pass, one more fails the post.
size_t Collect(char* data, size_t size, size_t count, void* target) {
  std::string& body = *static_cast<std::string*>(target);
  const size_t bytes = size * count;
  if (body.size() + bytes > HttpClient::kMaxBody) return 0;  // ends the transfer with an error
  body.append(data, bytes);
  return bytes;
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool HttpClient::SafeUrl(const std::string& url) {
  if (StartsWith(url, "https://")) return url.size() > 8;
  // Each prefix ends in ':' or '/', so a host that merely begins with "localhost", such as
  // localhost.example, does not match.
  for (const char* loopback : {"http://127.0.0.1:", "http://127.0.0.1/", "http://[::1]:",
                               "http://[::1]/", "http://localhost:", "http://localhost/"})
    if (StartsWith(url, loopback)) return true;
  return false;
}

std::string HttpClient::Escape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a byte above 0x7F would otherwise be negative, outside what isalnum accepts
  // and a bad index into kHex. The bytes C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string HttpClient::Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // "%2B" gives 2 * 16 + 11 = 43, a '+'. An incomplete or non-hex escape, such as a final
      // "%4", is kept as it stands.
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && FromHex(text[i + 1]) >= 0 &&
               FromHex(text[i + 2]) >= 0) {
      out += static_cast<char>(FromHex(text[i + 1]) * 16 + FromHex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::string> HttpClient::ParseForm(const std::string& form) {
  std::map<std::string, std::string> values;
  size_t start = 0;
  while (start < form.size()) {
    size_t end = form.find('&', start);
    if (end == std::string::npos) end = form.size();
    // Split first, decode after: an escaped "%26" or "%3D" stays part of its value. Only the first
    // '=' divides, a piece without one is dropped, and a repeated name keeps its last value.
    const std::string pair = form.substr(start, end - start);
    const size_t equals = pair.find('=');
    if (equals != std::string::npos)
      values[Unescape(pair.substr(0, equals))] = Unescape(pair.substr(equals + 1));
    start = end + 1;
  }
  return values;
}

std::string HttpClient::Encode(const Fields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += Escape(name) + "=" + Escape(value);
  }
  return body;
}

bool HttpClient::PostForm(const std::string& url, const Fields& fields, Reply& reply,
                          std::string& why) {
  static std::once_flag started;
  std::call_once(started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!SafeUrl(url)) {
    why = "refusing to send a token request in clear to " + url;
    return false;
  }
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    why = "cannot start an HTTP request";
    return false;
  }
  // libcurl does not copy CURLOPT_POSTFIELDS, so this string must live until the transfer ends.
  const std::string body = Encode(fields);
  std::unique_ptr<curl_slist, CurlFree> headers(
      curl_slist_append(nullptr, "Accept: application/json"));
  char error[CURL_ERROR_SIZE] = "";
  reply = Reply{};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as its own 3xx status, so the fields go only to the URL that passed
  // SafeUrl.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode done = curl_easy_perform(c);
  if (done != CURLE_OK) {
    why = error[0] != '\0' ? error : curl_easy_strerror(done);
    return false;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return true;
}
