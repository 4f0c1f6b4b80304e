#include "service/Disk.h"

#include "service/DiskEngine.h"
#include "service/DiskObserver.h"
#include "service/DiskService.h"
#include "service/RemoteEngine.h"
#include "service/TransferProgress.h"

namespace {

// What another process's engine tells reaches this one's front end as if it were its own: the
// tree read anew from the catalog that process changed, its parts and files in the record.
class FollowRelay : public DiskObserver {
 public:
  FollowRelay(DiskEngine& engine, TransferProgress* progress, DiskObserver* observer)
      : engine_(engine), progress_(progress), observer_(observer) {}

  void FileQueued(const std::string& disk_path, bool upload) override {
    if (observer_ != nullptr) observer_->FileQueued(disk_path, upload);
  }
  void PartMoved(const FinishedTransfer& part) override {
    if (progress_ != nullptr) progress_->RecordPart(part);
    if (observer_ != nullptr) observer_->PartMoved(part);
  }
  void FileEnded(const FinishedTransfer& file) override {
    if (progress_ != nullptr) progress_->RecordFinished(file);
    if (observer_ != nullptr) observer_->FileEnded(file);
  }
  void TreeChanged() override {
    engine_.RefreshTree();
    if (observer_ != nullptr) observer_->TreeChanged();
  }

 private:
  DiskEngine& engine_;
  TransferProgress* progress_;
  DiskObserver* observer_;
};

}  // namespace

Disk::Disk(UserNotifier* notifier, const ProgramHome& home, TransferProgress* progress,
           DiskObserver* observer)
    : notifier_(notifier), home_(home), progress_(progress), observer_(observer) {}

Disk::~Disk() {
  StopAll();
  std::map<int, Entry> entries;
  std::vector<Handle> leaving;
  {
    std::lock_guard<std::mutex> guard(lock_);
    entries.swap(entries_);
    leaving.swap(leaving_);
  }
}

Disk::Handle Disk::Engine(const AccountInfo& account, bool* busy) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = entries_.find(account.id);
  if (found != entries_.end()) {
    if (busy != nullptr) *busy = !found->second.engine->has_workers();
    return found->second.engine;
  }
  auto engine = std::make_shared<DiskEngine>(notifier_, home_, progress_);
  if (observer_ != nullptr) engine->AddObserver(observer_);
  // Another process (a command-line sync, say) may run the account's workers: the engine still
  // shows and changes the disk, and that process moves the bytes until it ends.
  const bool started = engine->Start(account);
  if (!started && !engine->Open(account)) return nullptr;
  if (busy != nullptr) *busy = !started;
  Entry& entry = entries_[account.id];
  entry.engine = engine;
  entry.relay = std::make_unique<FollowRelay>(*engine, progress_, observer_);
  if (!started) TakeOverOrFollow(entry);
  return engine;
}

Disk::Handle Disk::Find(const std::string& user) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [id, entry] : entries_) {
    if (entry.engine->account().user == user) return entry.engine;
  }
  return nullptr;
}

std::vector<Disk::Handle> Disk::Engines() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Handle> engines;
  for (const auto& [id, entry] : entries_) engines.push_back(entry.engine);
  return engines;
}

size_t Disk::size() {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

bool Disk::SameAccount(const AccountInfo& was, const AccountInfo& now) {
  return now.user == was.user && now.pwd == was.pwd && now.host == was.host &&
         now.port == was.port && now.ssl_flag == was.ssl_flag && now.part_size == was.part_size;
}

bool Disk::Follow(const std::vector<AccountInfo>& accounts, int transfers,
                  const std::function<bool(const DiskEngine&)>& answered, size_t* resumed) {
  std::map<int, const AccountInfo*> by_id;
  for (const AccountInfo& account : accounts) by_id[account.id] = &account;
  std::vector<Entry> left;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      DiskEngine& engine = *it->second.engine;
      auto now = by_id.find(it->first);
      const bool same = now != by_id.end() && SameAccount(engine.account(), *now->second) &&
                        engine.transfer_sessions() == transfers;
      if (same && !(engine.auth_failed() && answered(engine))) {
        ++it;
        continue;
      }
      engine.Stop();
      left.push_back(std::move(it->second));
      it = entries_.erase(it);
    }
  }
  // The workers end within a fraction of a second and let go of the account, so its next
  // engine can claim them; the engine itself stays for whoever still holds it.
  for (Entry& entry : left) {
    entry.followed.reset();
    entry.engine->Join();
    if (resumed != nullptr) *resumed += WaitingFiles(entry.engine->account().id);
  }
  std::lock_guard<std::mutex> guard(lock_);
  for (Entry& entry : left) leaving_.push_back(std::move(entry.engine));
  return !left.empty();
}

size_t Disk::WaitingFiles(int account_id) {
  QueueSnapshot queue;
  if (!DiskService::ReadQueue(account_id, notifier_, queue).ok()) return 0;
  return queue.UploadFiles() + queue.DownloadFiles();
}

// The workers' lock says whether the other process let go; its socket may close a moment later.
bool Disk::TakeOverOrFollow(Entry& entry) {
  if (entry.engine->TakeOver()) {
    entry.followed.reset();
    return true;
  }
  if (!entry.engine->claimed_elsewhere() || (entry.followed != nullptr && !entry.followed->gone()))
    return false;
  entry.followed.reset();
  auto followed = std::make_unique<RemoteEngine>();
  if (followed->Watch(entry.engine->SocketPath(), *entry.relay))
    entry.followed = std::move(followed);
  return false;
}

bool Disk::Tend() {
  bool took = false;
  std::vector<Handle> unheld;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [id, entry] : entries_) {
      if (!entry.engine->has_workers() && entry.engine->running())
        took = TakeOverOrFollow(entry) || took;
    }
    // Nobody can take a new handle to an engine that left: once the last is this one, it goes.
    std::erase_if(leaving_, [&unheld](Handle& engine) {
      if (engine.use_count() > 1) return false;
      unheld.push_back(std::move(engine));
      return true;
    });
  }
  if (unheld.empty()) return took;
  const std::vector<int> accounts = [&unheld] {
    std::vector<int> ids;
    for (const Handle& engine : unheld) ids.push_back(engine->account().id);
    return ids;
  }();
  unheld.clear();
  // What the leaving engines' last users changed is in the catalog, not in their successors'
  // trees.
  std::lock_guard<std::mutex> guard(lock_);
  for (int id : accounts) {
    auto found = entries_.find(id);
    if (found != entries_.end()) found->second.engine->RefreshTree();
  }
  return took;
}

void Disk::StopAll() {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [id, entry] : entries_) entry.engine->Stop();
  for (Handle& engine : leaving_) engine->Stop();
}
