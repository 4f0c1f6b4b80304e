#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "catalog/Records.h"
#include "engine/UploadOutcome.h"

class CatalogStore;
class ImapClient;
class PartMessage;
class UploadRecord;
struct EngineContext;

// An APPEND whose answer was lost may have stored the part. Before the part is sent again the
// mailbox is searched for its Message-ID, from the lowest UID its message could have been
// given; a message found counts as the part only when its own metadata names this very part
// and its bytes have the part's digest, since anyone who can write to the mailbox can give a
// message any id or copy a part's header onto other bytes.
class LostAnswerSearch {
 public:
  LostAnswerSearch(EngineContext& context, const PartMessage& messages, UploadRecord& record)
      : context_(context), messages_(messages), record_(record) {}

  // The part's APPEND went unanswered; its message could have no UID below `first`.
  void Note(const FileInfo& part, const ImapClient& client, unsigned long long first);
  // kDone when an earlier try stored the part (recorded stored), kRetry when the search
  // failed, kNoSession when the part is to be sent (no try went unanswered, or none stored it).
  UploadOutcome Find(CatalogStore& store, FileInfo& part, ImapClient& client,
                     const std::string& remote);

 private:
  // Of the messages `uids`, the one that is the part of `header`: `uid` empty when none is;
  // false when the session failed.
  bool FindOwnPart(ImapClient& client, const FileInfo& part, const std::string& header,
                   const std::string& digest, const std::vector<std::string>& uids,
                   std::string& uid);
  // 1 when message `uid` holds the part's bytes (`digest`), 0 when other bytes, -1 when the
  // session or the temporary file failed.
  int HoldsPart(ImapClient& client, const FileInfo& part, const std::string& uid,
                const std::string& digest);

  struct Unanswered {
    unsigned long long first = 1;     // the lowest UID its message could have
    unsigned long long validity = 0;  // the mailbox's UIDVALIDITY then
  };

  EngineContext& context_;
  const PartMessage& messages_;
  UploadRecord& record_;
  std::mutex lock_;
  std::map<std::pair<int, int>, Unanswered> unanswered_;  // by file id and part
};
