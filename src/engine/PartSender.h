#pragma once

#include <string>
#include <vector>

#include "catalog/Records.h"
#include "engine/PartMessage.h"

class ImapClient;
class LostAnswerSearch;
class UploadRecord;
struct EngineContext;

// Sends parts' messages to the storage mailbox: one part in one APPEND, its bytes read as they
// go and shown as the file's progress, or small parts together in one APPEND where the server
// takes several (all stored or none). A try whose answer was lost is noted for the search
// before the part goes again (LostAnswerSearch).
class PartSender {
 public:
  PartSender(EngineContext& context, const PartMessage& messages, UploadRecord& record,
             LostAnswerSearch& lost)
      : context_(context), messages_(messages), record_(record), lost_(lost) {}

  // Appends the part's message. `changed`: its bytes do not have `digest` (when given), or the
  // file read where the user keeps it (`source` given) is no longer `source`. `header`: the
  // message's header as sent.
  bool Send(ImapClient& client, FileInfo& part, const std::string& remote,
            const SourceIdentity* source, const std::string& digest, bool& changed,
            std::string& header);
  // The parts that are plainly ready go in one APPEND and are recorded stored; the count
  // stored. The parts that need more (dropped, changed, or the APPEND failed) are left in
  // `alone`.
  int SendTogether(std::vector<FileInfo>& parts, ImapClient& client, std::vector<FileInfo>& alone);

  // The server refused the message (its size, the quota, a limit): the session stays usable
  // and sending it again the same way would not help.
  static bool Refused(const ImapClient& client);

 private:
  static int Unsent(const std::vector<OutgoingPart>& ready, std::vector<FileInfo>& alone);

  EngineContext& context_;
  const PartMessage& messages_;
  UploadRecord& record_;
  LostAnswerSearch& lost_;
};
