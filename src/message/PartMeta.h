#pragma once

#include <cstdint>
#include <string>

// The metadata record of a storage message, carried base64-encoded in "X-vlq-info".
// A file part carries file, id, size, total_size, part, total_part, time, md5; the folder
// table carries folder, id, size, time, md5 (one too large for a message is cut into pieces that
// also carry part and total_part, the md5 being the whole table's); a change of the table carries
// what a table does and follows, origin, seq, in "X-vlq-change" (a header earlier versions do not
// read, so that they never take a change for a table).
struct PartMeta {
  bool folder_table = false;
  bool change = false;
  std::string follows;
  int64_t origin = 0;
  int64_t seq = 0;
  std::string file;    // the encoded name, with its double quotes
  std::string folder;  // "folder.txt"
  int32_t id = 0;
  int64_t size = 0;
  int64_t total_size = 0;
  int32_t part = 0;
  int32_t total_part = 0;
  int64_t time = 0;
  std::string md5;
  std::string part_md5;  // a file part's own digest; written only when known

  // The JSON text, without blanks; every value a string, numbers as decimals (a negative
  // one as its unsigned 32-bit form, as older writers wrote it).
  std::string Text() const;
};
