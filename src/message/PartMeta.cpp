/*
 * Builds the JSON metadata text of a storage message, with members in a fixed order and a choice
 * of members that depends on whether it describes a file part, a table or a change.
 */
#include "message/PartMeta.h"

namespace {

std::string Quoted(const std::string& value) { return "\"" + value + "\""; }

// A negative number keeps the unsigned 32-bit form older writers gave it.
std::string Number(int64_t value) {
  // The cast keeps the low 32 bits, so -1 becomes "4294967295".
  return Quoted(value < 0 ? std::to_string(static_cast<uint32_t>(value)) : std::to_string(value));
}

std::string Member(const char* name, const std::string& value) {
  return Quoted(name) + ":" + value;
}

}  // namespace

std::string PartMeta::Text() const {
  std::string text = "{";
  if (folder_table) {
    text += Member("folder", Quoted(folder)) + "," + Member("id", Number(id)) + "," +
            Member("size", Number(size)) + ",";
    // A table in one message leaves the part numbers out.
    if (total_part > 1)
      text += Member("part", Number(part)) + "," + Member("total_part", Number(total_part)) + ",";
  } else {
    // `file` goes in without Quoted because it already has its quotes.
    text += Member("file", file) + "," + Member("id", Number(id)) + "," +
            Member("size", Number(size)) + "," + Member("total_size", Number(total_size)) + "," +
            Member("part", Number(part)) + "," + Member("total_part", Number(total_part)) + ",";
  }
  text += Member("time", Number(time)) + "," + Member("md5", Quoted(md5));
  if (!folder_table && !part_md5.empty()) text += "," + Member("part_md5", Quoted(part_md5));
  if (change)
    text += "," + Member("follows", Quoted(follows)) + "," + Member("origin", Number(origin)) +
            "," + Member("seq", Number(seq));
  return text + "}";
}
