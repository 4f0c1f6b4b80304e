#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/ProgramHome.h"
#include "message/WireRecords.h"

// Rows of a home's catalog read or written straight, for tests that look behind the stores
// (through the process's connection to it, as the stores do).
namespace CatalogProbe {

// What waits for the next folder table, and the last table's UID and version.
struct TableState {
  int changes = 0;
  std::string uid;
  int version = 0;
};
TableState Table(int account, const ProgramHome& home = ProgramHome::Current());

// The state of every part row by its UID ("" for the rows without one).
std::map<std::string, int> PartStates(int account,
                                      const ProgramHome& home = ProgramHome::Current());

// Names a file in the tree without any part rows, as a folder table would.
void NameFile(int account, const FileNameInfo& file,
              const ProgramHome& home = ProgramHome::Current());

// Names `file` in the tree with `parts` as its stored part rows (each linked to its `uid`), as
// a scan and a folder table leave a file another installation stored.
void AddStoredFile(int account, const FileNameInfo& file, const std::vector<FileInfo>& parts,
                   const ProgramHome& home = ProgramHome::Current());

// Indexes the message `uid` as unusable and forgets the part rows linked to it, as an earlier
// version left a message whose header the server would not give once.
void IndexUnusable(int account, const std::string& uid,
                   const ProgramHome& home = ProgramHome::Current());

// Forgets where the parts stored but not linked to a message are read from, as when their
// source is no longer at hand.
void ForgetUnlinkedSources(int account, const ProgramHome& home = ProgramHome::Current());

// Forgets the digests of every part, as a catalog of an earlier version never had them.
void ForgetPartDigests(int account, const ProgramHome& home = ProgramHome::Current());

}  // namespace CatalogProbe
