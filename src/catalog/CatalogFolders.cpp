/*
 * Reads and changes an account's folder tree, which is stored twice over: as parent_id links and
 * as a full_name path per row, written with a backslash at both ends. Lookups go by full_name,
 * while the links are what paths are derived from. Adding a folder builds its path from the
 * parent's, and moving one rewrites a single row and then has the paths of the whole tree
 * recomputed from the links. So parent_id and name must be right before a rebuild.
 */
#include <cstdio>

#include "catalog/CatalogStore.h"

namespace {

FolderInfo ReadFolder(const SqlQuery& query) {
  FolderInfo folder;
  folder.id = query.Int("id");
  folder.name = query.Text("name");
  folder.parent_id = query.Int("parent_id");
  folder.full_name = query.Text("full_name");
  folder.time = query.Int64("time");
  return folder;
}

std::string AccountLabel(const char* operation, int account_id) {
  char label[64];
  snprintf(label, sizeof label, "%s aid:%d", operation, account_id);
  return label;
}

}  // namespace

bool CatalogStore::GetFolderId(const std::string& full_name, int& id) {
  return Guarded(AccountLabel("GetFolderId", account_id_), false, [&] {
    SqlQuery query =
        db_.Query(SqlFormat("select id from folder where account_id=%d and full_name='%q'",
                            account_id_, full_name.c_str()));
    if (query.Eof()) return false;
    id = query.Int("id");
    return true;
  });
}

bool CatalogStore::GetFolderById(int id, FolderInfo& folder) {
  return Guarded("GetFolderById", false, [&] {
    SqlQuery query =
        db_.Query(SqlFormat("select * from folder where account_id=%d and id=%d", account_id_, id));
    if (query.Eof()) return false;
    folder = ReadFolder(query);
    return true;
  });
}

// Lists direct children, not deeper levels, and appends to what the vector already holds. An
// unknown path gives false, a folder without children gives true with nothing added.
bool CatalogStore::GetFolders(const std::string& full_name, std::vector<FolderInfo>& folders) {
  int id = 0;
  if (!GetFolderId(full_name, id)) return false;
  return Guarded("GetFolders", false, [&] {
    std::string sql =
        SqlFormat("select * from folder where account_id=%d and parent_id=%d", account_id_, id);
    for (SqlQuery query = db_.Query(sql); !query.Eof(); query.Next())
      folders.push_back(ReadFolder(query));
    return true;
  });
}

bool CatalogStore::GetAllFolders(std::map<std::string, FolderInfo>& folders) {
  return Guarded("GetAllFolders", false, [&] {
    std::string sql = SqlFormat("select * from folder where account_id=%d", account_id_);
    for (SqlQuery query = db_.Query(sql); !query.Eof(); query.Next()) {
      FolderInfo folder = ReadFolder(query);
      folders[folder.full_name] = folder;
    }
    return true;
  });
}

// The caller's folder is filled in as well as stored: id and full_name are set here, while name,
// parent_id and time are taken as given. The parent must already have a row.
bool CatalogStore::AddFolder(FolderInfo& folder) {
  FolderInfo parent;
  if (!GetFolderById(folder.parent_id, parent)) return false;
  folder.full_name = parent.full_name + folder.name + "\\";
  return Guarded("AddFolder", false, [&] {
    RequireFreeName(folder.parent_id, folder.name);
    // Ids are drawn at random, so each draw is looked up and repeated until no folder of this
    // account has it.
    do {
      folder.id = RandomId();
    } while (!db_.Query(SqlFormat("select 1 from folder where account_id=%d and id=%d", account_id_,
                                  folder.id))
                  .Eof());
    db_.Execute(
        SqlFormat("insert into folder(account_id, id,name,parent_id,full_name,time) values(%d, "
                  "%d,'%q', %d,'%q', %lld)",
                  account_id_, folder.id, folder.name.c_str(), folder.parent_id,
                  folder.full_name.c_str(), static_cast<long long>(folder.time)));
    return true;
  });
}

bool CatalogStore::DelFolder(const std::string& path) {
  return Guarded("DelFolder", false, [&] {
    // Matches the one path exactly: deleting \a does not match the row of \a\b\.
    db_.Execute(SqlFormat("delete from folder where account_id=%d and full_name='%q'", account_id_,
                          (path + "\\").c_str()));
    return true;
  });
}

int CatalogStore::CountFolders() {
  int count = 0;
  const bool read = Guarded("CountFolders", false, [&] {
    SqlQuery query =
        db_.Query(SqlFormat("select count(*) from folder where account_id=%d", account_id_));
    if (!query.Eof()) count = query.Int(0);
    return true;
  });
  return read ? count : 0;  // no steps: a walk that needs them fails
}

bool CatalogStore::BuildFullName(int id, std::string& full_name) {
  return BuildFullName(id, full_name, CountFolders());
}

// A chain longer than the number of folders can only be a cycle, so the walk stops there.
bool CatalogStore::BuildFullName(int id, std::string& full_name, int max_steps) {
  std::string text;
  for (int steps = 0;; ++steps) {
    // With 3 folders the longest chain is b, a, root: they are read at steps 0, 1 and 2, within
    // the limit of 3. A fourth read would mean that some folder had come up twice.
    if (steps >= max_steps) return false;
    FolderInfo folder;
    if (!GetFolderById(id, folder)) return false;
    if (folder.name == "\\") break;
    text = folder.name + "\\" + text;
    id = folder.parent_id;
  }
  full_name = "\\" + text;
  return true;
}

bool CatalogStore::RebuildFullNames() {
  std::map<std::string, FolderInfo> folders;
  if (!GetAllFolders(folders)) return false;
  int max_steps = static_cast<int>(folders.size());
  for (const auto& entry : folders) {
    const FolderInfo& folder = entry.second;
    // Row 1 keeps the path it has; the other paths are worked out from their parent links.
    if (folder.id == 1) continue;
    std::string full_name;
    if (!BuildFullName(folder.id, full_name, max_steps)) return false;
    bool updated = Guarded("RebuildFullNames", false, [&] {
      db_.Execute("update folder set full_name=? where account_id=? and id=?",
                  {full_name, account_id_, folder.id});
      return true;
    });
    if (!updated) return false;
  }
  return true;
}

bool CatalogStore::MoveFolder(const std::string& source, const std::string& destination) {
  std::string source_parent, source_name, parent_full, new_name;
  if (!SplitPath(source, source_parent, source_name) ||
      !SplitPath(destination, parent_full, new_name))
    return false;
  std::string source_full = source + "\\";
  std::string destination_full = destination + "\\";
  int id = 0;
  if (GetFolderId(destination_full, id)) {
    Notify("文件夹下有同名目录，不能执行此操作");
    return false;
  }
  // A folder cannot become its own descendant: the parent chain would become a cycle.
  if (parent_full.compare(0, source_full.size(), source_full) == 0) {
    VLOG(LOG_ERROR, "MoveFolder refused: %s is inside %s", destination.c_str(), source.c_str());
    return false;
  }
  int parent_id = 0;
  if (!GetFolderId(parent_full, parent_id)) return false;
  bool moved = Guarded("MoveFolder", false, [&] {
    if (parent_full != source_parent || new_name != source_name)
      RequireFreeName(parent_id, new_name);
    db_.Execute(
        "update folder set name=?, full_name=?, parent_id=? where account_id=? and full_name=?",
        {new_name, destination_full, parent_id, account_id_, source_full});
    return true;
  });
  // The update changed the moved folder's own row. Folders below it still carry paths with the old
  // prefix until this rebuild has gone through.
  return moved && RebuildFullNames();
}
