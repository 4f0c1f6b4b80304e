#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "message/WireRecords.h"

// A mail account as the catalog keeps it; pwd is the password in clear in memory only.
struct AccountInfo {
  int id = 0;
  std::string user;
  std::string pwd;
  std::string host;
  int port = 0;
  int ssl_flag = 0;
  int part_size = 0;  // MB
  int is_default = 0;
  std::string sign_in = "password";  // how it signs in (SaslSignIn's names)
  std::string token_command;         // prints an access token, for the token methods
  // The OAuth2 provider ("google", "microsoft") whose refresh token `pwd` holds, for a token
  // method without a command; "" otherwise.
  std::string oauth;
  // An encrypted disk's key as text ("" for a plain disk), kept sealed like the password.
  std::string disk_key;
};

// States of a part row (file_part.state).
enum PartState { kPartStored = 0, kPartQueued = 1, kPartDeleted = 3, kPartAppended = 4 };
// The selector by which the download command asks for a download.
constexpr int kDownloadSelector = 2;

// What a file waiting for upload was when its digest was taken: read at upload time straight
// from where the user keeps it, it must still be this file.
struct SourceIdentity {
  long long size = 0;
  long long mtime_ns = 0;
  long long inode = 0;
  long long device = 0;
  bool operator==(const SourceIdentity&) const = default;
};

// One child in a folder listing: kind 1 a file, 2 a folder.
struct FileEntry {
  std::string name;
  int kind = 0;
  int64_t size = 0;
  int64_t time = 0;
  int state = 0;
  bool operator==(const FileEntry&) const = default;
};

// A message of the storage mailbox as the scan indexed it. Kind 1 a file part, 2 a folder table
// (its version in meta.file_id), 0 a message that is not ours or cannot be used.
struct IndexedMessage {
  std::string uid;
  int kind = 0;
  FileInfo meta;
  int64_t seen = 0;  // when this installation first saw it, seconds since 1970
};

// A folder table this installation wrote or took in: the bases of later merges.
struct TableLogEntry {
  int64_t seq = 0;
  std::string uid;  // empty until the scan meets the message
  int version = 0;
  std::string md5;      // digest of the message's text: which message it is
  std::string content;  // digest of the tree alone (root line without its tag): what it holds
};

// What a merge asks of the catalog besides the new tree.
struct MergedTree {
  TreeSnapshot tree;
  std::string base;  // the marked tree this installation now agrees with (table text, UTF-8)
  std::map<int, int> renumbered;  // local file id -> new id; its parts are uploaded again
  std::vector<int> dropped;       // local files given up for a remote file of the same bytes
};
