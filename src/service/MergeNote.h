#pragma once

// What a merge of folder tables did to an item that its user should hear of; each front end
// says it in its own words. The conflict rename carries the new name beside it.
enum class MergeNote {
  kNone,
  kKeptAgainstDelete,       // deleted elsewhere, kept for a change made here
  kKeptAgainstLocalDelete,  // deleted here, kept for a change made elsewhere
  kFolderKept,              // a folder deleted elsewhere kept for something new in it
  kConflictRenamed,         // gave its name up to an item from elsewhere (detail: its new name)
  kFoldersJoined,           // joined with a folder of the same name made elsewhere
  kSameBytes,               // the same file stored twice: one copy kept
  kBothMoved,               // moved or renamed here and elsewhere: the other change kept
  kLostToTrash,             // deleted elsewhere and emptied from the trash: the change here lost
  kPartsGone,               // its parts left the mailbox: no longer listed
};

// The note a stored or sent number stands for; kNone for a number no note has.
constexpr MergeNote MergeNoteOf(long long number) {
  return number > 0 && number <= static_cast<long long>(MergeNote::kPartsGone)
             ? static_cast<MergeNote>(number)
             : MergeNote::kNone;
}

// A name of each note for the log (not for the user).
constexpr const char* MergeNoteName(MergeNote note) {
  switch (note) {
    case MergeNote::kKeptAgainstDelete:
      return "kept-against-delete";
    case MergeNote::kKeptAgainstLocalDelete:
      return "kept-against-local-delete";
    case MergeNote::kFolderKept:
      return "folder-kept";
    case MergeNote::kConflictRenamed:
      return "conflict-renamed";
    case MergeNote::kFoldersJoined:
      return "folders-joined";
    case MergeNote::kSameBytes:
      return "same-bytes";
    case MergeNote::kBothMoved:
      return "both-moved";
    case MergeNote::kLostToTrash:
      return "lost-to-trash";
    case MergeNote::kPartsGone:
      return "parts-gone";
    case MergeNote::kNone:
      break;
  }
  return "none";
}
