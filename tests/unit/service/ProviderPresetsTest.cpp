/*
 * Checks how a mail provider's settings are found, either from the domain of an address or from
 * the mail exchangers of a hosted domain. Both lookups return a pointer to a preset, or null when
 * no provider fits, and each table marks that outcome with nullptr. The exchanger names are passed
 * in as plain lists, so these cases need no DNS.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "service/ProviderPresets.h"

namespace {

// Each provider's own domains give its host, port, encryption and sign-in method, whatever
// the address's case; an unknown domain gives nothing without a lookup.
TEST(ProviderPresetsTest, DomainsGiveTheirProvidersSettings) {
  struct Case {
    const char* address;
    const char* host;  // nullptr: no preset
    const char* sign_in;
  };
  // The domain counts as a whole: one that merely contains gmail.com in its middle has no preset,
  // nor has text without an @.
  const Case cases[] = {
      {"a@gmail.com", "imap.gmail.com", "password"},
      {"a@GoogleMail.com", "imap.gmail.com", "password"},
      {"a@outlook.com", "outlook.office365.com", "xoauth2"},
      {"a@hotmail.com", "outlook.office365.com", "xoauth2"},
      {"a@live.com", "outlook.office365.com", "xoauth2"},
      {"a@yahoo.com", "imap.mail.yahoo.com", "password"},
      {"a@aol.com", "imap.aol.com", "password"},
      {"a@icloud.com", "imap.mail.me.com", "password"},
      {"a@me.com", "imap.mail.me.com", "password"},
      {"a@fastmail.com", "imap.fastmail.com", "password"},
      {"a@zoho.com", "imap.zoho.com", "password"},
      {"a@gmx.net", "imap.gmx.net", "password"},
      {"a@gmx.com", "imap.gmx.com", "password"},
      {"a@web.de", "imap.web.de", "password"},
      {"a@yandex.ru", "imap.yandex.com", "password"},
      {"a@qq.com", "imap.qq.com", "password"},
      {"a@foxmail.com", "imap.qq.com", "password"},
      {"a@163.com", "imap.163.com", "password"},
      {"a@126.com", "imap.126.com", "password"},
      {"a@yeah.net", "imap.yeah.net", "password"},
      {"a@sina.com", "imap.sina.com", "password"},
      {"a@sohu.com", "imap.sohu.com", "password"},
      {"a@aliyun.com", "imap.aliyun.com", "password"},
      {"a@example.com", nullptr, nullptr},
      {"a@mail.gmail.com.example.org", nullptr, nullptr},
      {"not an address", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const ProviderPreset* preset = ProviderPresets::ForAddress(c.address, false);
    // Both sides must agree on whether there is a preset. ASSERT ends the test on a mismatch, so
    // the fields below are read only from a preset that exists.
    ASSERT_EQ(preset != nullptr, c.host != nullptr);
    if (preset == nullptr) continue;
    EXPECT_STREQ(preset->host, c.host);
    EXPECT_EQ(preset->port, 993);
    EXPECT_TRUE(preset->tls);
    EXPECT_STREQ(preset->sign_in, c.sign_in);
    // strlen counts bytes, and a Chinese character usually takes three in UTF-8; the bounds only
    // show that a hint of some length is there.
    EXPECT_GT(std::strlen(preset->hint_english), 20u);
    EXPECT_GT(std::strlen(preset->hint_chinese), 10u);
  }
}

// A domain of its own is known by the provider that receives its mail (its MX hosts).
TEST(ProviderPresetsTest, HostedDomainsAreKnownByTheirMailExchangers) {
  struct Case {
    std::vector<std::string> mx;
    const char* provider;  // nullptr: none
  };
  // Host names match by their ending, with or without the final dot. One known host is enough,
  // even after an unknown one, as in the Zoho case; google.com at the front of a longer name does
  // not count, and an empty list gives null.
  const Case cases[] = {
      {{"aspmx.l.google.com.", "alt1.aspmx.l.google.com"}, "Gmail"},
      {{"example-org.mail.protection.outlook.com"}, "Microsoft"},
      {{"in1-smtp.messagingengine.com"}, "Fastmail"},
      {{"mx.example.org", "mx2.zoho.eu"}, "Zoho"},
      {{"mx.example.org"}, nullptr},
      {{"google.com.evil.example"}, nullptr},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    const ProviderPreset* preset = ProviderPresets::ForMailExchangers(c.mx);
    ASSERT_EQ(preset != nullptr, c.provider != nullptr);
    if (preset != nullptr) {
      EXPECT_STREQ(preset->name, c.provider);
    }
  }
}

}  // namespace
