/*
 * Reads single IMAP answer lines into fields and keeps the server's capability words searchable.
 * Read sorts a line by its first word into continuation, tagged or untagged, cutting words off the
 * front of a view with TakeWord until only the text or the data of the answer is left. CodeNumbers
 * and FetchItem then work on what Read stored, so they need a response that went through it.
 * Literals show up here only as their "{n}" markers; their bytes are not part of the line.
 * Keywords are upper-cased or compared without case, while values keep the server's spelling.
 */
#include "mail/ImapResponse.h"

#include <cctype>

namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  // The cast keeps bytes above 127 from reaching toupper as negative values, which is undefined
  // behaviour.
  for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toupper(static_cast<unsigned char>(a[i])) != toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// A number of 1 to 19 digits making the whole of `text`.
bool WholeNumber(std::string_view text, unsigned long long& value) {
  // Nineteen digits is the longest length that cannot overflow 64 bits: 9999999999999999999 still
  // fits, while some 20-digit numbers do not.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return true;
}

// The word up to the next space; `rest` goes past the word and that space.
std::string_view TakeWord(std::string_view& rest) {
  const size_t space = rest.find(' ');
  const std::string_view word = rest.substr(0, space);
  // Two spaces in a row make the next word empty, so callers have to expect an empty word before
  // the end.
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return word;
}

bool IsStatusWord(const std::string& word) {
  return word == "OK" || word == "NO" || word == "BAD" || word == "BYE" || word == "PREAUTH";
}

// After the status: an optional bracketed code with its arguments, then the text.
void ReadStatusText(std::string_view rest, ImapResponse& response) {
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close != std::string_view::npos) {
      // "[APPENDUID 38 3955] Done" gives code APPENDUID, arguments "38 3955" and text "Done".
      // Without a closing bracket no code is set and the whole remainder stays as text.
      std::string_view inside = rest.substr(1, close - 1);
      response.code = Upper(TakeWord(inside));
      response.arguments = inside;
      rest.remove_prefix(close + 1);
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
  }
  response.text = rest;
}

// Where the value that starts at `at` ends: a quoted string, a parenthesised list (quotes and
// nesting respected), a literal's marker, or an atom.
size_t ValueEnd(std::string_view list, size_t at) {
  if (at >= list.size()) return at;
  if (list[at] == '"') {
    for (size_t i = at + 1; i < list.size(); ++i) {
      // An escaped character is stepped over, so \" does not end the string.
      if (list[i] == '\\') {
        ++i;
      } else if (list[i] == '"') {
        return i + 1;
      }
    }
    return list.size();
  }
  if (list[at] == '(') {
    int depth = 0;
    for (size_t i = at; i < list.size(); ++i) {
      if (list[i] == '"') {
        // Parentheses inside a quoted string must not change the depth. The minus one lets the
        // loop's own increment land just after the closing quote.
        i = ValueEnd(list, i) - 1;
      } else if (list[i] == '(') {
        ++depth;
      } else if (list[i] == ')' && --depth == 0) {
        return i + 1;
      }
    }
    return list.size();
  }
  size_t i = at;
  while (i < list.size() && list[i] != ' ' && list[i] != ')') ++i;
  return i;
}

// An item's name ends at a space or the list's end; a section in brackets ("BODY[HEADER.FIELDS
// (A B)]") belongs to it, spaces and all.
size_t NameEnd(std::string_view list, size_t at) {
  size_t i = at;
  int depth = 0;
  for (; i < list.size(); ++i) {
    const char c = list[i];
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
    // Spaces and parentheses count as ends only outside brackets.
    if (depth == 0 && (c == ' ' || c == ')')) break;
  }
  return i;
}

std::string Unquoted(std::string_view value) {
  if (value.size() < 2 || value.front() != '"') return std::string(value);
  std::string plain;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    // The bound keeps a backslash just before the last character from swallowing the closing
    // quote; that backslash is then copied as it is.
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    plain += value[i];
  }
  return plain;
}

}  // namespace

ImapResponse ImapResponse::Read(std::string_view line) {
  ImapResponse response;
  if (line.empty()) return response;
  if (line.front() == '+') {
    response.kind = Kind::kContinuation;
    // A bare "+" gives empty text; "+ idling" gives "idling".
    response.text = line.substr(line.size() > 1 && line[1] == ' ' ? 2 : 1);
    return response;
  }
  std::string_view rest = line;
  const std::string_view first = TakeWord(rest);
  std::string_view word = TakeWord(rest);
  if (first.empty() || word.empty()) return response;
  if (first != "*") {
    response.tag = first;
    response.status = Upper(word);
    if (response.status != "OK" && response.status != "NO" && response.status != "BAD") {
      // A tagged line with another status word keeps its tag but no status, and its kind is not
      // set to tagged.
      response.status.clear();
      return response;
    }
    response.kind = Kind::kTagged;
    ReadStatusText(rest, response);
    return response;
  }
  response.kind = Kind::kUntagged;
  unsigned long long number = 0;
  // Untagged data may put a number before its name: "* 23 FETCH (UID 7)" gives number 23, name
  // FETCH and rest "(UID 7)". A number with nothing after it is malformed.
  if (WholeNumber(word, number)) {
    response.number = number;
    word = TakeWord(rest);
    if (word.empty()) {
      response.kind = Kind::kMalformed;
      return response;
    }
  }
  const std::string upper = Upper(word);
  if (!response.number && IsStatusWord(upper)) {
    response.status = upper;
    ReadStatusText(rest, response);
    return response;
  }
  response.name = upper;
  response.rest = rest;
  return response;
}

// With `second` the arguments must be exactly two numbers, so "38 3955:3957" fails; without it,
// words after the first are ignored. The outputs may have been overwritten even when the result is
// false.
bool ImapResponse::CodeNumbers(unsigned long long& first, unsigned long long* second) const {
  std::string_view words = arguments;
  if (!WholeNumber(TakeWord(words), first)) return false;
  if (second == nullptr) return true;
  return WholeNumber(TakeWord(words), *second) && words.empty();
}

// Walks the list as name and value pairs, so a name is matched only where a name can stand, not
// inside another item's value. In "(UID 7 BODY[] {12})", asking for BODY[] skips UID with its 7
// and returns "{12}", the marker of the literal.
std::optional<std::string> ImapResponse::FetchItem(std::string_view item) const {
  if (kind != Kind::kUntagged || name != "FETCH" || rest.empty() || rest.front() != '(')
    return std::nullopt;
  const std::string_view list(rest);
  size_t at = 1;
  while (at < list.size() && list[at] != ')') {
    while (at < list.size() && list[at] == ' ') ++at;
    const size_t name_end = NameEnd(list, at);
    const std::string_view found = list.substr(at, name_end - at);
    // A name must be followed by a space and its value. Stopping here on an empty name also
    // guarantees that each round moves `at` forward, so a broken list cannot loop for ever.
    if (found.empty() || name_end >= list.size() || list[name_end] != ' ') return std::nullopt;
    const size_t value_end = ValueEnd(list, name_end + 1);
    if (SameWord(found, item)) return Unquoted(list.substr(name_end + 1, value_end - name_end - 1));
    at = value_end;
  }
  return std::nullopt;
}

// Replaces the earlier words instead of adding to them, so a capability the server no longer lists
// is gone.
void ImapCapabilities::Take(std::string_view words) {
  words_.clear();
  while (!words.empty()) {
    const std::string_view word = TakeWord(words);
    if (!word.empty()) words_.insert(Upper(word));
  }
}

bool ImapCapabilities::Has(std::string_view word) const {
  const std::string wanted = Upper(word);
  if (words_.count(wanted) > 0) return true;
  // In sorted order the first word not below "AUTH=" is one that starts with it, if there is any.
  // So Has("AUTH") is true when the server lists only AUTH=PLAIN.
  auto next = words_.lower_bound(wanted + "=");
  return next != words_.end() && next->compare(0, wanted.size() + 1, wanted + "=") == 0;
}

// "APPENDLIMIT=1000" gives 1000 for APPENDLIMIT. The result 0 covers a missing word, a value that
// is not a plain number and a real 0 alike.
unsigned long long ImapCapabilities::Number(std::string_view word) const {
  const std::string prefix = Upper(word) + "=";
  auto found = words_.lower_bound(prefix);
  unsigned long long value = 0;
  if (found == words_.end() || found->compare(0, prefix.size(), prefix) != 0 ||
      !WholeNumber(std::string_view(*found).substr(prefix.size()), value))
    return 0;
  return value;
}

// The words come out in the set's sorted order, upper-cased and without duplicates, not as the
// server sent them.
std::string ImapCapabilities::Text() const {
  std::string text;
  for (const std::string& word : words_) text += (text.empty() ? "" : " ") + word;
  return text;
}
