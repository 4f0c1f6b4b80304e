#pragma once

// Why the disk refused a user's change, for each front end to say in its own words (the window
// in Chinese, the command line in English).
enum class DiskRefusal {
  kNone,          // not refused, or for a reason the catalog's log tells (kCatalog)
  kFileExists,    // a file of that name is in the folder
  kFolderExists,  // a folder of that name is in the folder
  kUploading,     // the file is still uploading and cannot be renamed
  kBadName,       // the name holds \, | or a control character, or is too long
  kTooDeep,       // the folder would lie deeper than any installation reads
  kNotFound,      // no such item on the disk
  kCatalog,       // the catalog could not record the change
};
