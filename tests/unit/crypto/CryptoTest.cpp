// The encrypted disk's key and part seals: what an attacker who can write to the mailbox may
// try — a guessed passphrase, a forged or edited key line, flipped, cut, swapped, reordered or
// replayed parts — is refused.
#include <gtest/gtest.h>

#include "crypto/DiskKey.h"
#include "crypto/PartSeal.h"

namespace {

// The cheapest derivation the library allows: the tests try many.
const DiskKey::Cost kQuick{1, size_t{8} << 20};

TEST(DiskKeyTest, WrappedKeyOpensOnlyWithItsPassphraseAndUnaltered) {
  DiskKey key;
  ASSERT_TRUE(DiskKey::Generate(key));
  std::string text;
  ASSERT_TRUE(key.Wrap("correct horse", kQuick, text));
  DiskKey opened;
  std::string error;
  ASSERT_TRUE(DiskKey::Unwrap("correct horse", text, opened, error)) << error;
  EXPECT_TRUE(opened.SameAs(key));
  // The line is meant to be stored, so the passphrase must not appear in it.
  EXPECT_EQ(text.find("correct horse"), std::string::npos);

  std::string again;
  ASSERT_TRUE(key.Wrap("correct horse", kQuick, again));
  EXPECT_NE(again, text) << "a new salt and nonce each time";

  // Each field of the line, changed: the key does not open.
  const auto edit = [&](size_t field, const std::string& value) {
    std::vector<std::string> fields;
    // Splits at single spaces. For the last field end is set to text.size(), so the next at is one
    // past it and the loop stops.
    for (size_t at = 0, end; at <= text.size(); at = end + 1) {
      end = text.find(' ', at);
      if (end == std::string::npos) end = text.size();
      fields.push_back(text.substr(at, end - at));
    }
    fields[field] = value;
    std::string joined;
    for (const std::string& f : fields) joined += (joined.empty() ? "" : " ") + f;
    return joined;
  };
  std::string sealed_flipped = edit(7, "");
  {
    std::string sealed = text.substr(text.rfind(' ') + 1);
    // The first character becomes 0, or 1 if it was 0, so it always differs while the line keeps
    // its length and field count. The refusal must therefore come from opening the key, not from
    // the check of the line's form.
    sealed[0] = sealed[0] == '0' ? '1' : '0';
    sealed_flipped = edit(7, sealed);
  }
  const struct {
    const char* name;
    std::string passphrase;
    std::string text;
    const char* error;
  } cases[] = {
      {"wrong passphrase", "correct horse!", text, "wrong passphrase"},
      {"flipped key bit", "correct horse", sealed_flipped, "wrong passphrase"},
      {"cheaper derivation", "correct horse", edit(3, "2"), "wrong passphrase"},
      {"costly forgery", "correct horse", edit(4, std::to_string(size_t{64} << 30)), "more work"},
      {"other version", "correct horse", edit(1, "2"), "altered or not ours"},
      {"cut line", "correct horse", text.substr(0, text.size() - 2), "altered or not ours"},
      {"extra field", "correct horse", text + " 00", "altered or not ours"},
      {"not a key", "correct horse", "hello", "altered or not ours"},
  };
  // The expected messages fall into three kinds. A well-formed line that does not open reads as a
  // wrong passphrase, since the two cannot be told apart; a line of the wrong form or version is
  // called altered; and 64 << 30, or 68719476736, in field 4 is turned down for the work it
  // demands.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiskKey refused;
    EXPECT_FALSE(DiskKey::Unwrap(c.passphrase, c.text, refused, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // A refused line must not hand out the real key along with its error.
    EXPECT_FALSE(refused.SameAs(key));
  }
}

TEST(PartSealTest, APartOpensOnlyWhereItWasSealed) {
  DiskKey key, other_key;
  ASSERT_TRUE(DiskKey::Generate(key));
  ASSERT_TRUE(DiskKey::Generate(other_key));
  // File 7, part 2 of 3, 3000 bytes in all, and the file's digest. The caller supplies these again
  // when opening, and any difference makes the part unreadable.
  const PartBinding binding{7, 2, 3, 3000, "0123456789abcdef0123456789abcdef"};
  const std::string plain(1000, 'p');
  const std::string sealed = PartSeal::Seal(key, binding, plain);
  ASSERT_EQ(sealed.size(), plain.size() + PartSeal::kOverhead);
  // A run of 16 equal plaintext bytes would show if any stretch had been copied through
  // unencrypted.
  EXPECT_EQ(sealed.find(std::string(16, 'p')), std::string::npos);
  std::string opened;
  ASSERT_TRUE(PartSeal::Open(key, binding, sealed, opened));
  EXPECT_EQ(opened, plain);

  std::string flipped = sealed;
  // One bit is changed and the length stays the same, so a length check alone could not catch it.
  flipped[100] ^= 1;
  // Changes a copy, so each case differs from the true binding in a single field and its refusal
  // can be put down to that field.
  const auto bound = [&](auto change) {
    PartBinding changed = binding;
    change(changed);
    return changed;
  };
  const struct {
    const char* name;
    const DiskKey& key;
    PartBinding binding;
    std::string sealed;
  } cases[] = {
      {"flipped byte", key, binding, flipped},
      {"cut short", key, binding, sealed.substr(0, sealed.size() - 1)},
      {"only a nonce", key, binding, sealed.substr(0, 24)},
      {"other file", key, bound([](PartBinding& b) { b.file_id = 8; }), sealed},
      {"other place", key, bound([](PartBinding& b) { b.part = 3; }), sealed},
      {"other count", key, bound([](PartBinding& b) { b.total_part = 2; }), sealed},
      {"other size", key, bound([](PartBinding& b) { b.total_size = 2999; }), sealed},
      {"older version", key, bound([](PartBinding& b) { b.file_md5[0] = 'f'; }), sealed},
      {"other disk", other_key, binding, sealed},
  };
  // From "other file" on, the sealed bytes are exactly those that opened above; only the binding
  // or the key differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The preset text shows that a failed Open empties the output, so a caller finds neither old
    // data nor unverified plaintext there.
    std::string out = "left over";
    EXPECT_FALSE(PartSeal::Open(c.key, c.binding, c.sealed, out));
    EXPECT_EQ(out, "");
  }
}

}  // namespace
