// Answers as real servers send them (Dovecot's own; Gmail, Outlook, QQ Mail and NetEase as
// their documentation and users' transcripts show them), read by their grammar.
#include <gtest/gtest.h>

#include "mail/ImapResponse.h"
#include "mail/ServerQuirks.h"

namespace {

using Kind = ImapResponse::Kind;

// One line from a server and what Read must make of it. An empty string means the part is absent,
// and number uses -1 for that because 0 would be a valid count. In rows of kind kMalformed the
// loop compares the kind alone, so the other columns state no expectation there.
struct Line {
  const char* line;
  Kind kind;
  const char* tag;
  const char* status;
  const char* code;
  const char* arguments;
  const char* text;
  long long number;  // -1: none
  const char* name;
  const char* rest;
};

}  // namespace

// Status answers fill status, code, arguments and text, while data answers such as "* 3 EXISTS"
// fill number, name and rest. The row "a0001 ok [appenduid 7 3]" shows what is normalised: status
// and code come back in upper case, but the tag stays "a0001" as it was sent.
TEST(ImapResponseTest, LinesOfRealServers) {
  const Line lines[] = {
      // Dovecot
      {"* OK [CAPABILITY IMAP4rev1 SASL-IR ID IDLE LITERAL+ STARTTLS AUTH=PLAIN] Dovecot ready.",
       Kind::kUntagged, "", "OK", "CAPABILITY",
       "IMAP4rev1 SASL-IR ID IDLE LITERAL+ STARTTLS AUTH=PLAIN", "Dovecot ready.", -1, "", ""},
      {"* OK [UIDVALIDITY 1702900000] UIDs valid", Kind::kUntagged, "", "OK", "UIDVALIDITY",
       "1702900000", "UIDs valid", -1, "", ""},
      {"A0004 OK [APPENDUID 1702900000 5] Append completed (0.004 + 0.000 secs).", Kind::kTagged,
       "A0004", "OK", "APPENDUID", "1702900000 5", "Append completed (0.004 + 0.000 secs).", -1, "",
       ""},
      {"A0005 NO [OVERQUOTA] Quota exceeded (mailbox for user is full)", Kind::kTagged, "A0005",
       "NO", "OVERQUOTA", "", "Quota exceeded (mailbox for user is full)", -1, "", ""},
      {"A0006 OK [COPYUID 7 1:3 10:12] Moved UIDs.", Kind::kTagged, "A0006", "OK", "COPYUID",
       "7 1:3 10:12", "Moved UIDs.", -1, "", ""},
      {"* 3 EXISTS", Kind::kUntagged, "", "", "", "", "", 3, "EXISTS", ""},
      {"* VANISHED (EARLIER) 1:3,7", Kind::kUntagged, "", "", "", "", "", -1, "VANISHED",
       "(EARLIER) 1:3,7"},
      {"* QUOTA \"User quota\" (STORAGE 274 300)", Kind::kUntagged, "", "", "", "", "", -1, "QUOTA",
       "\"User quota\" (STORAGE 274 300)"},
      // Gmail
      {"* OK Gimap ready for requests from 192.0.2.1 a1mb123", Kind::kUntagged, "", "OK", "", "",
       "Gimap ready for requests from 192.0.2.1 a1mb123", -1, "", ""},
      {"A0002 NO [ALERT] Too many simultaneous connections. (Failure)", Kind::kTagged, "A0002",
       "NO", "ALERT", "", "Too many simultaneous connections. (Failure)", -1, "", ""},
      {"A0007 NO [OVERQUOTA] Account exceeded command or bandwidth limits.", Kind::kTagged, "A0007",
       "NO", "OVERQUOTA", "", "Account exceeded command or bandwidth limits.", -1, "", ""},
      {"A0003 NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)", Kind::kTagged, "A0003",
       "NO", "AUTHENTICATIONFAILED", "", "Invalid credentials (Failure)", -1, "", ""},
      // Outlook: brackets in the text are no code.
      {"* OK The Microsoft Exchange IMAP4 service is ready. [TQBXADIAUAA=]", Kind::kUntagged, "",
       "OK", "", "", "The Microsoft Exchange IMAP4 service is ready. [TQBXADIAUAA=]", -1, "", ""},
      {"A0009 NO [THROTTLED] Request is throttled. Suggested Backoff Time: 1500 milliseconds",
       Kind::kTagged, "A0009", "NO", "THROTTLED", "",
       "Request is throttled. Suggested Backoff Time: 1500 milliseconds", -1, "", ""},
      {"* BYE Session expired, please login again.", Kind::kUntagged, "", "BYE", "", "",
       "Session expired, please login again.", -1, "", ""},
      // QQ Mail, NetEase
      {"* OK [CAPABILITY IMAP4 IMAP4rev1 ID AUTH=PLAIN AUTH=LOGIN NAMESPACE] QQMail XMIMAP4Server "
       "ready",
       Kind::kUntagged, "", "OK", "CAPABILITY",
       "IMAP4 IMAP4rev1 ID AUTH=PLAIN AUTH=LOGIN NAMESPACE", "QQMail XMIMAP4Server ready", -1, "",
       ""},
      {"A0004 NO SELECT Unsafe Login. Please contact kefu@188.com for help", Kind::kTagged, "A0004",
       "NO", "", "", "SELECT Unsafe Login. Please contact kefu@188.com for help", -1, "", ""},
      // Lower case is the same answer; a code may end the line.
      {"a0001 ok [appenduid 7 3]", Kind::kTagged, "a0001", "OK", "APPENDUID", "7 3", "", -1, "",
       ""},
      {"+ go ahead", Kind::kContinuation, "", "", "", "", "go ahead", -1, "", ""},
      {"+", Kind::kContinuation, "", "", "", "", "", -1, "", ""},
      // Not answers at all.
      {"A0009 FOO bar", Kind::kMalformed, "", "", "", "", "", -1, "", ""},
      {"* 5", Kind::kMalformed, "", "", "", "", "", 5, "", ""},
      {"*", Kind::kMalformed, "", "", "", "", "", -1, "", ""},
      {"", Kind::kMalformed, "", "", "", "", "", -1, "", ""},
  };
  for (const Line& l : lines) {
    const ImapResponse r = ImapResponse::Read(l.line);
    SCOPED_TRACE(l.line);
    EXPECT_EQ(r.kind, l.kind);
    // Nothing is promised about the fields of a malformed line. The row "* 5" lists 5 as its
    // number, yet this jump leaves before the number is compared.
    if (r.kind == Kind::kMalformed) continue;
    EXPECT_EQ(r.tag, l.tag);
    EXPECT_EQ(r.status, l.status);
    EXPECT_EQ(r.code, l.code);
    EXPECT_EQ(r.arguments, l.arguments);
    EXPECT_EQ(r.text, l.text);
    // An absent number is mapped to -1 so that one comparison covers both presence and value: "* 3
    // EXISTS" gives 3, "* VANISHED ..." gives -1.
    EXPECT_EQ(r.number ? static_cast<long long>(*r.number) : -1, l.number);
    EXPECT_EQ(r.name, l.name);
    EXPECT_EQ(r.rest, l.rest);
  }
}

// CodeNumbers succeeds only if the code's arguments are exactly as many plain numbers as the
// caller asks for: two with the second pointer, one without it. The return value has to be checked
// before the outputs are used, since this test promises nothing about them after a failure.
TEST(ImapResponseTest, CodeNumbers) {
  unsigned long long first = 0, second = 0;
  EXPECT_TRUE(ImapResponse::Read("A1 OK [APPENDUID 38505 3955] done").CodeNumbers(first, &second));
  EXPECT_EQ(first, 38505u);
  EXPECT_EQ(second, 3955u);
  // Several messages appended at once are named by a set, not by one UID.
  EXPECT_FALSE(
      ImapResponse::Read("A1 OK [APPENDUID 38505 3955:3957] done").CodeNumbers(first, &second));
  // A word in place of a number fails the whole call, although the other argument is a good
  // number.
  EXPECT_FALSE(ImapResponse::Read("A1 OK [APPENDUID x 1] done").CodeNumbers(first, &second));
  // A surplus third number is an error too and is not silently dropped.
  EXPECT_FALSE(ImapResponse::Read("A1 OK [APPENDUID 1 2 3] done").CodeNumbers(first, &second));
  // Twenty nines are more than 18446744073709551615, the largest 64-bit value, so the call must
  // fail and not return a wrapped number. Without the second pointer one number is expected.
  EXPECT_FALSE(ImapResponse::Read("* OK [UIDVALIDITY 99999999999999999999] x").CodeNumbers(first));
}

// An item is found at the top level of the list only: words inside strings, lists and
// sections are not items.
TEST(ImapResponseTest, FetchItems) {
  // A row asks one line for one item. A null value means that FetchItem must return an empty
  // optional, which is different from an item whose value is an empty string.
  struct Case {
    const char* line;
    const char* item;
    const char* value;  // null: not there
  };
  // The decoys sit where a plain text search would stop first. In the X-GM-LABELS rows "UID 9" is
  // inside a quoted string inside a list, so the answer is the later 77; in the SUBJECT row
  // escaped quotes must not end the string early, so the answer is 9 and not 5. The item's name
  // matches in any case, a quoted value comes back without its quotes, a name with no value after
  // it counts as absent, and only FETCH lines have items. The first row's line ends in an open
  // literal, and its UID is found all the same.
  const Case cases[] = {
      {"* 12 FETCH (UID 45 RFC822.SIZE 3000 BODY[HEADER.FIELDS (X-UID)] {120}", "UID", "45"},
      {"* 12 FETCH (BODY[HEADER.FIELDS (UID)] {12}", "UID", nullptr},
      {"* 3 FETCH (X-GM-LABELS (\"UID 9\" \\Inbox) UID 77 INTERNALDATE \"17-Jul-1996 02:44:25 "
       "-0700\")",
       "UID", "77"},
      {"* 3 FETCH (X-GM-LABELS (\"UID 9\" \\Inbox) UID 77 INTERNALDATE \"17-Jul-1996 02:44:25 "
       "-0700\")",
       "internaldate", "17-Jul-1996 02:44:25 -0700"},
      {"* 4 FETCH (FLAGS (\\Seen) ENVELOPE (\"UID 5\" NIL) UID 8)", "UID", "8"},
      {"* 4 FETCH (SUBJECT \"a \\\"UID 5\\\" b\" UID 9)", "UID", "9"},
      {"* 4 FETCH (FLAGS (\\Seen))", "UID", nullptr},
      {"* 4 FETCH (UID)", "UID", nullptr},
      {"* 4 STORE (UID 5)", "UID", nullptr},
      {"* SEARCH 4 5", "UID", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> value = ImapResponse::Read(c.line).FetchItem(c.item);
    SCOPED_TRACE(c.line);
    // This has to be an ASSERT: if a value is missing where one is expected, the test ends here,
    // and the dereference below never touches an empty optional.
    ASSERT_EQ(value.has_value(), c.value != nullptr);
    if (c.value != nullptr) {
      EXPECT_EQ(*value, c.value);
    }
  }
}

// The set is filled from the words of an announcement and asked by name in any case. A word of the
// form NAME=value answers to its name as well as to the full text, so "auth" is found through
// AUTH=PLAIN while AUTH=LOGIN is not.
TEST(ImapResponseTest, Capabilities) {
  ImapCapabilities capabilities;
  EXPECT_TRUE(capabilities.empty());
  capabilities.Take("IMAP4rev1 AUTH=PLAIN idle APPENDLIMIT=35651584 X-GM-EXT-1");
  EXPECT_TRUE(capabilities.Has("IDLE"));
  EXPECT_TRUE(capabilities.Has("auth"));
  EXPECT_TRUE(capabilities.Has("AUTH=PLAIN"));
  EXPECT_FALSE(capabilities.Has("AUTH=LOGIN"));
  EXPECT_FALSE(capabilities.Has("APPEND")) << "a word is no prefix of another";
  EXPECT_FALSE(capabilities.Has("X-GM"));
  EXPECT_EQ(capabilities.Number("APPENDLIMIT"), 35651584u);
  // Zero stands for a capability without a number, so a caller can't tell it from an announced
  // value of 0 and must use Has to learn whether the word is there.
  EXPECT_EQ(capabilities.Number("IDLE"), 0u);
  ImapCapabilities same;
  // The same words in another order, in other case and with a doubled space must compare equal, so
  // equality is that of the set and not of the text.
  same.Take("x-gm-ext-1 APPENDLIMIT=35651584  IDLE AUTH=PLAIN IMAP4REV1");
  EXPECT_TRUE(same == capabilities);
  // An announcement replaces what was known.
  capabilities.Take("IMAP4rev1 APPENDLIMIT");
  // IDLE came with the first announcement only. If Take added to the old words, a feature the
  // server no longer offers would still be used.
  EXPECT_FALSE(capabilities.Has("IDLE"));
  EXPECT_TRUE(capabilities.Has("APPENDLIMIT"));
  EXPECT_EQ(capabilities.Number("APPENDLIMIT"), 0u) << "announced without a value";
}

// The providers' habits are decided in one place, from the greeting and the account's provider.
TEST(ServerQuirksTest, GreetingsAndProviders) {
  // The two flags are expected separately, since they rest on different inputs:
  // literal_ends_append on the greeting, headers_from_message on the user's address and the
  // provider's domain.
  struct Case {
    const char* greeting;
    const char* user;
    const char* provider_domain;
    bool literal_ends_append;
    bool headers_from_message;
  };
  // The first two rows differ in the greeting alone, and only literal_ends_append changes. The
  // others keep the Dovecot greeting and vary the address: the part after the @ must equal the
  // provider's domain, so the subdomain mail.qq.com does not count, and an empty domain matches no
  // one.
  const Case cases[] = {
      {"* OK [CAPABILITY IMAP4 IMAP4rev1 ID] QQMail XMIMAP4Server ready", "u@qq.com", "qq.com",
       true, true},
      {"* OK Dovecot ready.", "u@qq.com", "qq.com", false, true},
      {"* OK Dovecot ready.", "u@example.com", "qq.com", false, false},
      {"* OK Dovecot ready.", "u@mail.qq.com", "qq.com", false, false},
      {"* OK Dovecot ready.", "u@qq.com", "", false, false},
  };
  for (const Case& c : cases) {
    // A new object for each row keeps a flag set by one greeting from showing up in the next row.
    ServerQuirks quirks;
    quirks.Greeted(c.greeting);
    quirks.SignedIn(c.user, c.provider_domain);
    EXPECT_EQ(quirks.literal_ends_append, c.literal_ends_append) << c.greeting;
    EXPECT_EQ(quirks.headers_from_message, c.headers_from_message) << c.user;
  }
}
