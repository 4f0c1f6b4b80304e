/*
 * Writes and finds the mail message that carries a disk's key line in a header field. Store has
 * Text build the message and feeds it to the IMAP client piece by piece. Find searches for the
 * field, orders the hits by UID and parses the line out of the first header it can read.
 */
#include "engine/KeyMessage.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>

#include "mail/ImapClient.h"
#include "message/EmlReader.h"
#include "message/EmlWriter.h"

namespace {

// UIDs have to be compared as numbers: as text, "10" would sort before "9".
unsigned long long UidValue(const std::string& uid) {
  return std::strtoull(uid.c_str(), nullptr, 10);
}

}  // namespace

std::string KeyMessage::Text(const std::string& line, const std::string& user) {
  return "Date:" + EmlWriter::DateText(std::time(nullptr)) + "\r\n" +  //
         "From:<" + user + ">\r\n" +                                   //
         "To:<" + user + ">\r\n" +                                     //
         "Subject: velquor disk key (do not delete)\r\n" +             //
         "X-Mailer: velquor 1.0\r\n" +                                 //
         kField + ": " + line + "\r\n" +                               //
         "MIME-Version: 1.0\r\n" +                                     //
         "Content-Type: text/plain; charset=us-ascii\r\n" +            //
         "\r\n" +                                                      //
         "This message holds the key of an encrypted disk, sealed with its passphrase.\r\n";
}

// The result must be checked first: when the session fails after the first hit, -1 is returned
// with line and uid already filled.
int KeyMessage::Find(ImapClient& client, std::string& line, std::string& uid,
                     std::vector<std::string>* others) {
  line.clear();
  uid.clear();
  std::vector<std::string> uids;
  if (!client.SearchHeader(kField, "velquor-key", 1, uids)) return -1;
  // A mailbox hands out UIDs in ascending order, so the lowest belongs to the message that was
  // added first.
  std::sort(uids.begin(), uids.end(),
            [](const std::string& a, const std::string& b) { return UidValue(a) < UidValue(b); });
  for (const std::string& candidate : uids) {
    std::string header;
    if (!client.GetHeader(candidate, header)) {
      // A lost connection must not pass for a deleted message, or the caller would be told 0, no
      // key, when one may exist.
      if (!client.IsConnected()) return -1;
      continue;  // gone meanwhile
    }
    // uid stays empty until a header is read, so if the oldest hit has vanished the next one takes
    // its place.
    if (uid.empty()) {
      EmlReader reader;
      reader.ParseText(header);
      line = reader.Header(kField);
      uid = candidate;
    } else if (others != nullptr) {
      others->push_back(candidate);
    }
  }
  return uid.empty() ? 0 : 1;
}

bool KeyMessage::Store(ImapClient& client, const std::string& mailbox, const std::string& line,
                       const std::string& user) {
  const std::string text = Text(line, user);
  size_t at = 0;
  // Nothing clears this flag, so the append is not cancelled from here.
  std::atomic<bool> running{true};
  return client.AppendFrom(
      mailbox, static_cast<long long>(text.size()),
      [&](char* buffer, size_t size) {
        // With 500 bytes of text and a buffer of 200 the calls give 200, 200, 100 and then 0.
        const size_t take = std::min(size, text.size() - at);
        text.copy(buffer, take, at);
        at += take;
        return static_cast<long long>(take);
      },
      running);
}
