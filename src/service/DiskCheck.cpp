/*
 * Cross-checks two catalog views: the named part rows, and the indexed messages that stand for
 * what the mailbox holds. Run first turns the messages into a set of UIDs and a count per part
 * key, then groups the rows by file and passes each group to CheckFile, which looks both up.
 * Nothing is reset between runs, so a second Run on the same object would count each message again
 * and report extra copies.
 */
#include "service/DiskCheck.h"

#include <map>

#include "catalog/CatalogStore.h"

namespace {

// Digest and size are in the key, so a message left from other content of the same file and part
// is not counted as a copy.
std::string CopyKey(int file_id, int part, const std::string& md5, long long total_size) {
  return std::to_string(file_id) + "/" + std::to_string(part) + "/" + ContentKey(md5, total_size);
}

std::string PartText(int part, int total) {
  return "part " + std::to_string(part) + " of " + std::to_string(total);
}

}  // namespace

bool DiskCheck::Run(CatalogStore& store) {
  std::map<std::string, FolderInfo> folders;
  std::vector<IndexedMessage> messages;
  std::vector<FileInfo> rows;
  if (!store.GetAllFolders(folders) || !store.GetIndexedMessages(kMessagePart, messages) ||
      !store.GetNamedParts(rows))
    return false;
  std::map<int, std::string> folder_names;
  for (const auto& [full_name, folder] : folders) folder_names[folder.id] = full_name;
  for (const IndexedMessage& message : messages) {
    live_.insert(message.uid);
    ++copies_[CopyKey(message.meta.file_id, message.meta.part, message.meta.md5,
                      message.meta.total_size)];
  }
  std::map<int, std::vector<FileInfo>> by_file;
  for (const FileInfo& row : rows) by_file[row.file_id].push_back(row);
  for (const auto& [file_id, parts] : by_file) {
    auto folder = folder_names.find(parts.front().folder_id);
    // A file whose folder is unknown is still checked, under a path starting with \?\.
    const std::string path =
        (folder == folder_names.end() ? std::string("\\?\\") : folder->second) + parts.front().name;
    CheckFile(path, parts);
  }
  return true;
}

void DiskCheck::Report(const std::string& path, const std::string& text) {
  problems_.push_back(Problem{path, text});
}

// Needs the rows in ascending part order, as the store returned them.
void DiskCheck::CheckFile(const std::string& path, const std::vector<FileInfo>& rows) {
  for (const FileInfo& row : rows) {
    if (row.part != 0 && row.state != kPartStored) return;  // uploading, or deleted
  }
  ++files_;
  const size_t before = problems_.size();
  const FileInfo& first = rows.front();
  if (first.part == 0) return Report(path, "no part of the file is in the mailbox");
  const int total = first.total_part;
  long long sum = 0;
  int expected = 1;
  for (const FileInfo& row : rows) {
    // With 4 parts and rows 1, 2, 2, 4, the second 2 is listed twice, 3 is missing, and expected
    // ends at 5.
    for (; expected < row.part; ++expected) Report(path, PartText(expected, total) + " is missing");
    if (row.part < expected) Report(path, PartText(row.part, total) + " is listed twice");
    expected = row.part + 1;
    sum += row.size;
    if (row.total_part != total || row.total_size != first.total_size || row.md5 != first.md5)
      Report(path, PartText(row.part, total) + " belongs to another version of the file");
    // The last part is exempt, as it may be shorter.
    if (row.part < total && row.size != first.size)
      Report(path, PartText(row.part, total) + " holds " + std::to_string(row.size) +
                       " bytes, part 1 " + std::to_string(first.size) + ": the offsets do not fit");
    const int copies = copies_[CopyKey(row.file_id, row.part, row.md5, row.total_size)];
    if (row.uid.empty() || live_.count(row.uid) == 0)
      Report(path, PartText(row.part, total) + " is missing from the mailbox");
    else if (copies > 1)
      Report(path, PartText(row.part, total) + " is stored " + std::to_string(copies) + " times");
  }
  for (; expected <= total; ++expected) Report(path, PartText(expected, total) + " is missing");
  // With a part missing the sum cannot fit; saying so again would not help.
  if (problems_.size() == before && sum != first.total_size)
    Report(path, "the parts hold " + std::to_string(sum) + " bytes, the file " +
                     std::to_string(first.total_size));
  // Any problem keeps a file out, even a part stored twice.
  if (problems_.size() == before) complete_.push_back(CheckedFile{path, first});
}
