#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// One answer of an IMAP server, read by the protocol's grammar rather than searched for words
// (RFC 9051 section 7):
//   tagged        tag SP status [SP "[" code [SP arguments] "]"] [SP text]
//   untagged      "*" SP status ...  |  "*" SP number SP name [SP rest]  |  "*" SP name [SP rest]
//   continuation  "+" [SP text]
// A literal inside the line stands as its "{n}" marker; its bytes travel beside the line.
class ImapResponse {
 public:
  enum class Kind { kTagged, kUntagged, kContinuation, kMalformed };

  static ImapResponse Read(std::string_view line);

  Kind kind = Kind::kMalformed;
  std::string tag;
  // "OK", "NO", "BAD", "BYE" or "PREAUTH" for a status answer, "" for data.
  std::string status;
  // The response code's name in upper case ("TOOBIG", "APPENDUID", ...) and what follows the
  // name inside the brackets, as sent.
  std::string code;
  std::string arguments;
  // The words for a person after the code.
  std::string text;
  // Untagged data: "* 12 FETCH (...)" has number 12, name "FETCH" and rest "(...)".
  std::optional<unsigned long long> number;
  std::string name;
  std::string rest;

  bool IsStatus() const { return !status.empty(); }
  // The code's arguments as numbers: "[APPENDUID 38505 3955]" -> 38505, 3955.
  bool CodeNumbers(unsigned long long& first, unsigned long long* second = nullptr) const;
  // The value of an item at the top level of a FETCH answer's list ("UID", "INTERNALDATE"), a
  // quoted string without its quotes; none when the answer is no FETCH or lacks the item.
  std::optional<std::string> FetchItem(std::string_view item) const;
};

// What a server says it can do, one word each (upper case): "IDLE", "AUTH=PLAIN",
// "APPENDLIMIT=35651584".
class ImapCapabilities {
 public:
  // Takes the words of a CAPABILITY answer or code, in place of what was known.
  void Take(std::string_view words);
  void Clear() { words_.clear(); }
  bool empty() const { return words_.empty(); }
  // The word itself, or a word that gives it a value ("AUTH" has "AUTH=PLAIN").
  bool Has(std::string_view word) const;
  // The number a word gives: "APPENDLIMIT=35651584" -> 35651584; 0 when none.
  unsigned long long Number(std::string_view word) const;
  bool operator==(const ImapCapabilities& other) const { return words_ == other.words_; }
  std::string Text() const;

 private:
  std::set<std::string, std::less<>> words_;
};
