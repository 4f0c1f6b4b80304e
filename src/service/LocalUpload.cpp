#include "service/LocalUpload.h"

#include <filesystem>

#include "app/LocalName.h"
#include "catalog/CatalogStore.h"
#include "engine/RemoteInput.h"
#include "engine/StagedSource.h"
#include "engine/SyncEngine.h"
#include "message/EmlWriter.h"
#include "service/DiskEngine.h"

namespace fs = std::filesystem;

bool LocalUpload::Failed(const std::string& local, const std::string& detail) {
  problem_ = UploadProblem{local, "", DiskRefusal::kNone, detail};
  return false;
}

// A refusal the disk gave no reason for is the catalog's.
bool LocalUpload::Refused(const std::string& local, const std::string& disk_path,
                          DiskRefusal refusal) {
  if (refusal == DiskRefusal::kNone) refusal = DiskRefusal::kCatalog;
  problem_ = UploadProblem{local, disk_path, refusal, ""};
  return false;
}

LocalUpload::LocalUpload(DiskEngine& disk) : engine_(disk.core()) {}

std::string LocalUpload::FreeName(const SyncEngine& engine, const std::string& disk_path) {
  const size_t slash = disk_path.rfind('\\');
  const size_t dot = disk_path.rfind('.');
  const size_t stem_end = dot != std::string::npos && dot > slash + 1 ? dot : disk_path.size();
  for (int n = 2;; ++n) {
    const std::string name =
        disk_path.substr(0, stem_end) + " (" + std::to_string(n) + ")" + disk_path.substr(stem_end);
    if (!engine.ItemExists(name)) return name;
  }
}

bool LocalUpload::Settle(const std::string& local, std::string& disk_path, bool folder) {
  const int kind = engine_.GetItemKind(disk_path);
  if (kind == -1 || (folder && kind == 2) || !on_clash) return true;
  const bool kinds_differ = (kind == 2) != folder;
  switch (on_clash(disk_path, kinds_differ)) {
    case Clash::kSkip:
      disk_path.clear();
      return true;
    case Clash::kReplace:
      if (!kinds_differ && !folder && SameBytes(local, disk_path)) {
        unchanged.push_back(disk_path);
        disk_path.clear();
        return true;
      }
      if (!kinds_differ) {
        if (engine_.DeleteFile(disk_path)) return true;
        return Refused(local, disk_path, SyncEngine::refusal());
      }
      [[fallthrough]];
    case Clash::kKeepBoth:
      disk_path = FreeName(engine_, disk_path);
      return true;
  }
  return true;
}

bool LocalUpload::SameBytes(const std::string& local, const std::string& disk_path) {
  FileInfo stored;
  int64_t size = 0, time = 0;
  std::string md5;
  return CatalogStore(engine_.account().id, nullptr, engine_.home())
             .GetFileInfo(disk_path, stored) &&
         stored.state != kPartQueued && EmlWriter::GetFileDigest(local, size, time, md5) &&
         size == stored.total_size && engine_.StoredDigest(md5) == stored.md5;
}

bool LocalUpload::AddFile(const std::string& local, const std::string& asked_path) {
  std::string disk_path = asked_path;
  if (!Settle(local, disk_path, false)) return false;
  if (disk_path.empty()) return true;
  const std::string staged = engine_.NewStagingPath();
  const bool copy_wanted =
      copy ||
      CatalogStore(0, nullptr, engine_.home()).GetIntSetting(StagedSource::kCopySetting, 0) != 0;
  StagedSource::Mode mode;
  std::string why;
  if (!StagedSource::Stage(local, staged, copy_wanted, mode, why)) return Failed(local, why);
  if (engine_.AddFile(disk_path, staged)) return true;
  const DiskRefusal refusal = SyncEngine::refusal();
  std::error_code error;
  fs::remove(staged, error);
  return Refused(local, disk_path, refusal);
}

bool LocalUpload::AddFolder(const std::string& local, const std::string& asked_path) {
  std::string disk_path = asked_path;
  if (!Settle(local, disk_path, true)) return false;
  if (disk_path.empty()) return true;
  if (!engine_.FolderExists(disk_path) && !engine_.AddFolder(disk_path))
    return Refused(local, disk_path, SyncEngine::refusal());
  std::error_code error;
  for (fs::directory_iterator it(local, error), end; !error && it != end; it.increment(error)) {
    const std::string name = LocalName::ToDisk(it->path().filename().string());
    const std::string child = disk_path + "\\" + name;
    std::error_code kind_error;
    const bool ok = it->is_directory(kind_error) ? AddFolder(it->path().string(), child)
                                                 : AddFile(it->path().string(), child);
    if (!ok) return false;
  }
  if (error) return Failed(local, error.message());
  return true;
}
