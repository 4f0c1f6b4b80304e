#include "service/FolderDownload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "app/LocalName.h"
#include "engine/SyncEngine.h"
#include "service/DiskEngine.h"

namespace {

void Walk(const SyncEngine& engine, const std::string& remote, const std::string& local,
          int64_t time, FolderDownload& plan) {
  plan.folders.push_back(local);
  plan.folder_times.push_back(time);
  FolderTree::Children children;
  engine.ListFolder(remote == "\\" ? remote : remote + "\\", children);
  const std::string prefix = remote == "\\" ? "" : remote;
  for (const auto& [name, entry] : children) {
    if (entry.kind == 2) {
      Walk(engine, prefix + "\\" + name, local + "/" + LocalName::ToLocal(name), entry.time, plan);
    } else {
      plan.files.emplace_back(prefix + "\\" + name, local);
    }
  }
}

}  // namespace

FolderDownload FolderDownload::Plan(const DiskEngine& disk, const std::string& remote,
                                    const std::string& local) {
  const SyncEngine& engine = disk.core();
  FolderDownload plan;
  FileEntry top;
  const int64_t time = remote != "\\" && engine.GetItem(remote, top) ? top.time : 0;
  Walk(engine, remote, local, time, plan);
  return plan;
}

std::string FolderDownload::SetFolderTimes() const {
  for (size_t i = folders.size(); i-- > 0;) {
    if (folder_times[i] <= 0) continue;  // the whole disk's top has no time of its own
    const struct timespec times[2] = {{folder_times[i], 0}, {folder_times[i], 0}};
    if (utimensat(AT_FDCWD, folders[i].c_str(), times, 0) != 0) return folders[i];
  }
  return "";
}
