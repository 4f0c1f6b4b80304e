#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalog/StoreBase.h"

class SqlStatement;

// The catalog side of merging folder tables: the local tree, the base it last agreed on, the
// contents of files and what a published table lets go.
class MergeStore : public virtual StoreBase {
 public:
  explicit MergeStore(int account_id, UserNotifier* notifier = nullptr,
                      const ProgramHome& home = ProgramHome::Current())
      : StoreBase(account_id, notifier, home) {}

  // File id -> "md5:size" of its parts.
  [[nodiscard]] bool GetFileContents(std::map<int, std::string>& contents);
  // The file's own time and where its first part stands in the mailbox (its lowest UID; a file
  // not stored yet after every stored one): a look at the index, asked for the few files that
  // claim one name.
  [[nodiscard]] bool GetFileOrder(int file_id, int64_t& time, int64_t& order);
  // The tree as the user sees it: deleted files left out.
  [[nodiscard]] bool GetLocalTree(TreeSnapshot& tree);
  // The tree a folder table may carry now: also without files whose parts still wait.
  // Reads the local tree and the base, lets `merge` make the merged tree and the new base and
  // writes both, in one transaction.
  [[nodiscard]] bool MergeLocalTree(
      const std::function<bool(const TreeSnapshot&, const std::string&, MergedTree&)>& merge);
  // Reads the publishable tree and the base, lets `mark` make the new base and writes it.
  [[nodiscard]] bool MarkPublishableTree(
      const std::function<bool(const TreeSnapshot&, const std::string&, std::string&)>& mark);
  // The marked tree this installation last agreed with (table text, UTF-8); empty: none yet.
  [[nodiscard]] bool GetBase(std::string& body);
  // Lets `change` edit the base in one transaction; nothing is written when it gives false.
  [[nodiscard]] bool UpdateBase(const std::function<bool(std::string&)>& change);
  // (file id, "md5:size") of every file whose parts are all in the mailbox.
  [[nodiscard]] bool GetStoredContents(std::set<std::pair<int, std::string>>& contents);
  // Whether a part of the file (of `content`, "md5:size"; any when empty) is in the mailbox or
  // stored by this installation.
  [[nodiscard]] bool IsPresent(int file_id, const std::string& content, bool& present);
  // Names a file of the trash again with its stored parts ("md5:size" `content`); false when the
  // id is named already or a part is missing.
  [[nodiscard]] bool RestoreFile(int file_id, int folder_id, const std::string& name,
                                 const std::string& content);
  // Every part of the file is stored and a published folder table names it (its staged copy
  // is gone).
  [[nodiscard]] bool IsFilePublished(int file_id, bool& published);
  // The staged copies of the stored files among `named` (the files of a table just published);
  // the catalog forgets them.
  [[nodiscard]] bool TakeStagedCopies(const std::set<int>& named, std::vector<std::string>& paths);
  // A table of `version` carrying the publishable tree is in the mailbox: name rows of deleted
  // files go and the counter drops by `count`.
  [[nodiscard]] bool FinishPublish(int version, int count);
  // (file id, "md5:size") of every file a table names or a local change waits for.
  [[nodiscard]] bool GetLiveContents(std::set<std::pair<int, std::string>>& contents);

 private:
  void ReadTree(const std::string& file_filter, TreeSnapshot& tree);
  void WriteTree(const MergedTree& merged);
  void WriteFolders(const std::map<int, FolderInfo>& folders);
  void WriteFiles(const std::map<int, FileNameInfo>& files);
  template <class Row, class Same>
  void ReplaceRows(const std::map<int, Row>& want, const std::map<int, Row>& have, Same same,
                   SqlStatement& remove, SqlStatement& insert,
                   void (*bind)(SqlStatement&, int, const Row&));
  std::string ReadBase();
  // Runs `sql`, which names the account twice (two "?").
  void ReadContents(const char* sql, std::set<std::pair<int, std::string>>& contents);
  void WriteBase(const std::string& body);
  void RestoreBareFiles(const std::map<int, std::string>& not_content);
};
