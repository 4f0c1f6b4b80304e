// Part messages of an encrypted disk as they travel: made while they are sent, taken apart by
// the download. Whatever someone who can write to the mailbox puts under a part's header —
// flipped bytes, another file's part, another place's, an older version's, a shorter cut's,
// the plain bytes — is refused before one byte reaches the user's file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "app/Base64.h"
#include "app/FileDescriptor.h"
#include "crypto/DiskCipher.h"
#include "engine/PartFetch.h"
#include "message/EmlReader.h"
#include "message/EmlStream.h"
#include "message/EmlWriter.h"
#include "support/TempHome.h"

namespace {

constexpr const char* kBodyStart = "Content-Transfer-Encoding: base64\r\n\r\n";

class SealedMessageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DiskKey::Generate(key_)); }

  // The parts of a file of `bytes` with id `id`, cut every `part_size` bytes.
  std::vector<FileInfo> Parts(int id, const std::string& bytes, int64_t part_size) {
    const std::string path = home_.Path("file" + std::to_string(++files_));
    WriteWholeFile(path, bytes);
    FileInfo file;
    file.file_id = id;
    file.name = "secret name.txt";
    file.kind = 1;
    file.from = file.to = "user@example.com";
    file.local_path = path;
    int64_t time = 0;
    EXPECT_TRUE(EmlWriter::GetFileDigest(path, file.total_size, time, file.md5));
    file.total_part = static_cast<int>((file.total_size + part_size - 1) / part_size);
    std::vector<FileInfo> parts;
    for (int part = 1; part <= file.total_part; ++part) {
      FileInfo one = file;
      one.part = part;
      one.size = std::min<int64_t>(part_size, file.total_size - (part - 1) * part_size);
      parts.push_back(one);
    }
    return parts;
  }

  std::string Message(const FileInfo& part, const DiskCipher* cipher) {
    EmlStream stream(part, 0, cipher);
    EXPECT_TRUE(stream.Open());
    std::string text(static_cast<size_t>(stream.length()), '\0');
    EXPECT_EQ(stream.Read(text.data(), text.size()), stream.length());
    return text;
  }

  static std::string Body(const std::string& message) {
    const size_t start = message.find(kBodyStart) + std::string(kBodyStart).size();
    return message.substr(start, message.find("\r\n\r\n--", start) - start);
  }
  // Header and closing text stay those of a genuine message, so a refusal can only come from the
  // body put between them.
  static std::string WithBody(const std::string& message, const std::string& body) {
    return message.substr(0, message.find(kBodyStart) + std::string(kBodyStart).size()) + body +
           EmlWriter::ClosingText();
  }

  // What the download makes of `message` as the part `part` into a file of zeros.
  PartFetch::Outcome Take(const std::string& message, const FileInfo& part, std::string& written,
                          std::string& reason) {
    const std::string target = home_.Path("target");
    // The target is made new at full size on each call, so a byte that is not zero was written by
    // this message.
    WriteWholeFile(target, std::string(static_cast<size_t>(part.total_size), '\0'));
    PartFetch::Outcome outcome = PartFetch::Outcome::kRetry;
    {
      FileDescriptor fd(open(target.c_str(), O_RDWR | O_CLOEXEC));
      outcome = PartFetch::Take(message, part, part.file_id, fd.get(), reason, &cipher_);
    }
    written = ReadWholeFile(target);
    return outcome;
  }

  TempHome home_;
  DiskKey key_;
  // Built from key_ before SetUp generates the key; key_ must stay declared above it, since
  // members are initialised in order of declaration.
  DiskCipher cipher_{key_};
  int files_ = 0;
};

TEST_F(SealedMessageTest, OnlyThePartItselfIsWritten) {
  std::string bytes;
  for (int i = 0; bytes.size() < 250; ++i) bytes += "plain text " + std::to_string(i) + " ";
  bytes.resize(250);
  const std::vector<FileInfo> file = Parts(7, bytes, 100);
  ASSERT_EQ(file.size(), 3u);
  std::string older = bytes;
  // Byte 3 lies in part 1, so part 2 of the older version holds the same plain bytes as the
  // genuine one and only the whole file's digest tells them apart.
  older[3] = 'X';
  const std::vector<FileInfo> old_version = Parts(7, older, 100);
  const std::vector<FileInfo> other_file = Parts(8, bytes, 100);
  // Its part 2 also covers bytes 100 to 199 with the same contents, but the file has 200 bytes and
  // 2 parts instead of 250 and 3.
  const std::vector<FileInfo> shorter = Parts(7, bytes.substr(0, 200), 100);

  const std::string genuine = Message(file[1], &cipher_);
  for (const std::string& plain : {std::string("plain text"), file[1].name})
    EXPECT_EQ(genuine.find(plain), std::string::npos) << plain;
  std::string written, reason;
  ASSERT_EQ(Take(genuine, file[1], written, reason), PartFetch::Outcome::kWritten) << reason;
  EXPECT_EQ(written.substr(100, 100), bytes.substr(100, 100));
  EXPECT_EQ(written.substr(0, 100), std::string(100, '\0'));

  std::string flipped = Body(genuine);
  // The letter put in is still base64, so the body decodes to the same length and the seal itself
  // has to notice the change.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  std::string plain_body;
  // Takes the length of a sealed part, since a body cut to another length ends in kRetry, as the
  // last check shows. Reading starts at byte 100 of 250, so kOverhead may be at most 50.
  Base64::EncodeLines(reinterpret_cast<const unsigned char*>(bytes.data() + 100),
                      100 + PartSeal::kOverhead, plain_body);
  DiskKey stranger;
  ASSERT_TRUE(DiskKey::Generate(stranger));
  const DiskCipher foreign(stranger);
  const struct {
    const char* name;
    std::string body;
  } attacks[] = {
      {"a flipped byte", flipped},
      {"another file's part", Body(Message(other_file[1], &cipher_))},
      {"another place's part", Body(Message(file[0], &cipher_))},
      {"an older version's part", Body(Message(old_version[1], &cipher_))},
      {"a part of the file cut shorter", Body(Message(shorter[1], &cipher_))},
      {"plain bytes of the sealed length", plain_body},
      {"a part sealed with another disk's key", Body(Message(file[1], &foreign))},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    EXPECT_EQ(Take(WithBody(genuine, attack.body), file[1], written, reason),
              PartFetch::Outcome::kRefused);
    EXPECT_EQ(written, std::string(250, '\0')) << "nothing reaches the file";
    EXPECT_EQ(reason, "part 2 of 3 is altered or not ours");
  }
  // A cut attachment is not the part's length: not this part, looked for again.
  EXPECT_EQ(Take(WithBody(genuine, Body(genuine).substr(0, 40)), file[1], written, reason),
            PartFetch::Outcome::kRetry);
  // Forty base64 characters decode to at most 30 bytes, fewer than the part's 100. A retry leaves
  // the file as untouched as a refusal does.
  EXPECT_EQ(written, std::string(250, '\0'));
}

// The names a part message shows open only with the disk's key and for their own file; the
// folder table opens only as its own version.
TEST_F(SealedMessageTest, NamesAndTablesOpenOnlyWhereTheyWereSealed) {
  const std::string name = "名字 with | and spaces.txt";
  const std::string sealed = cipher_.SealName(3, name);
  EXPECT_EQ(sealed, cipher_.SealName(3, name)) << "the same message is made again alike";
  EXPECT_NE(sealed, cipher_.SealName(4, name));
  // Letters, digits, - and _ are all a sealed name may hold, so no space, line end or | appears in
  // it, whatever the name itself held.
  EXPECT_EQ(
      sealed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  std::string opened;
  ASSERT_TRUE(cipher_.OpenName(3, sealed, opened));
  EXPECT_EQ(opened, name);
  DiskKey stranger;
  ASSERT_TRUE(DiskKey::Generate(stranger));
  std::string flipped = sealed;
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  const DiskCipher foreign(stranger);
  const struct {
    const char* what;
    const DiskCipher* cipher;
    int id;
    std::string text;
  } refused[] = {{"another file's", &cipher_, 4, sealed},
                 {"a flipped character", &cipher_, 3, flipped},
                 {"cut", &cipher_, 3, sealed.substr(0, 20)},
                 {"a plain name", &cipher_, 3, "plain"},
                 {"another disk's key", &foreign, 3, sealed}};
  for (const auto& attempt : refused) {
    EXPECT_FALSE(attempt.cipher->OpenName(attempt.id, attempt.text, opened)) << attempt.what;
    // Before the first attempt opened still held the real name, so this shows that a failed
    // OpenName empties it.
    EXPECT_EQ(opened, "");
  }

  const std::string table = "[folder]\r\n1|0|root|0\r\n\r\n[ftable]\r\n";
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  const std::string stored = cipher_.SealTable(12, md5, table);
  std::string text;
  ASSERT_TRUE(cipher_.OpenTable(12, md5, stored, text));
  EXPECT_EQ(text, table);
  // The version, then the digest, is changed alone while the stored text stays genuine; the last
  // call keeps both and passes the unsealed table.
  EXPECT_FALSE(cipher_.OpenTable(13, md5, stored, text)) << "an older table under a new version";
  EXPECT_FALSE(cipher_.OpenTable(12, "ffff", stored, text));
  EXPECT_FALSE(cipher_.OpenTable(12, md5, table, text)) << "a plain table";
}

// A plain part's message names its bytes' digest, so that a reader can check the part alone;
// a sealed one does not (its seal checks it, and the digest would tell of the plain bytes).
TEST_F(SealedMessageTest, OnlyAPlainPartNamesItsDigest) {
  FileInfo part = Parts(9, std::string(3000, 'd'), 1024)[1];
  part.part_md5 = "0123456789abcdef0123456789abcdef";
  const DiskCipher* sealing = &cipher_;
  for (const DiskCipher* cipher : {static_cast<const DiskCipher*>(nullptr), sealing}) {
    SCOPED_TRACE(cipher == nullptr ? "plain" : "sealed");
    const std::string message = Message(part, cipher);
    EmlReader reader;
    reader.ParseText(message.substr(0, message.find("\r\n\r\n")));
    FileInfo meta;
    ASSERT_TRUE(reader.GetMeta(meta));
    EXPECT_EQ(meta.part, 2);
    EXPECT_EQ(meta.part_md5, cipher == nullptr ? part.part_md5 : "");
  }
}

}  // namespace
