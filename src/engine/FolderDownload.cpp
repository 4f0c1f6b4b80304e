/*
 * Plans the download of a disk folder by walking its tree: the folders to make locally, parents
 * before children, and each file's disk path with the local folder it goes into.
 */
#include "engine/FolderDownload.h"

#include "app/LocalName.h"
#include "engine/SyncEngine.h"

namespace {

void Walk(const SyncEngine& engine, const std::string& remote, const std::string& local,
          FolderDownload& plan) {
  plan.folders.push_back(local);
  FolderTree::Children children;
  engine.ListFolder(remote == "\\" ? remote : remote + "\\", children);
  // The root's own backslash is dropped, so its child "a" becomes "\a" and not "\\a".
  const std::string prefix = remote == "\\" ? "" : remote;
  for (const auto& [name, entry] : children) {
    if (entry.kind == 2) {
      Walk(engine, prefix + "\\" + name, local + "/" + LocalName::ToLocal(name), plan);
    } else {
      plan.files.emplace_back(prefix + "\\" + name, local);
    }
  }
}

}  // namespace

FolderDownload FolderDownload::Plan(const SyncEngine& engine, const std::string& remote,
                                    const std::string& local) {
  FolderDownload plan;
  Walk(engine, remote, local, plan);
  return plan;
}
