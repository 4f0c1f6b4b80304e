/*
 * Puts a thin front on one SyncEngine: the constructor creates the engine, and the methods below
 * pass their arguments on to it and hand its answers back. Little is decided here. FileIdOf
 * reduces a list of parts to one id, BeginBatch wraps the engine's batch in a type of its own, and
 * SocketPath and refusal go through static functions of the engine. No locks are taken at this
 * level, so whatever the calls need between threads is the engine's matter.
 */
#include "service/DiskEngine.h"

#include "catalog/CatalogBatch.h"
#include "engine/SyncEngine.h"

// The engine is created at once, and the class can be neither copied nor moved, so `engine_` is
// set for the disk's whole life. That is why the methods dereference it without a check.
DiskEngine::DiskEngine(UserNotifier* notifier, const ProgramHome& home, TransferProgress* progress)
    : engine_(std::make_unique<SyncEngine>(notifier, home, progress)) {}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// SyncEngine, which the header only declares. The same holds for CatalogBatch and Batch's
// destructor below.
DiskEngine::~DiskEngine() = default;

DiskEngine::Batch::Batch(std::unique_ptr<CatalogBatch> batch) : batch_(std::move(batch)) {}
// Moving leaves the source without a batch, so Commit may be called only on the object moved to.
// Declaring this constructor also rules out copying and assignment: a Batch can be returned or
// move-constructed, but not assigned over another.
DiskEngine::Batch::Batch(Batch&&) noexcept = default;
DiskEngine::Batch::~Batch() = default;
bool DiskEngine::Batch::Commit() { return batch_->Commit(); }

bool DiskEngine::Start(const AccountInfo& account) { return engine_->Start(account); }
bool DiskEngine::Open(const AccountInfo& account) { return engine_->Open(account); }
bool DiskEngine::TakeOver() { return engine_->TakeOver(); }
bool DiskEngine::has_workers() const { return engine_->has_workers(); }
bool DiskEngine::claimed_elsewhere() const { return engine_->claimed_elsewhere(); }
// The caller gets a reference and not a copy: take a copy of the text if it must outlive the disk.
const std::string& DiskEngine::last_error() const { return engine_->last_error(); }
bool DiskEngine::ClaimForSteps() { return engine_->ClaimForSteps(); }
void DiskEngine::ReleaseSteps() { engine_->ReleaseSteps(); }
bool DiskEngine::Stop() { return engine_->Stop(); }
void DiskEngine::Join() { engine_->Join(); }
bool DiskEngine::running() const { return engine_->running(); }
// Writes the engine's field directly, without a range check or a signal to workers that already
// run.
void DiskEngine::SetTransfers(int transfers) { engine_->transfers = transfers; }
int DiskEngine::transfer_sessions() const { return engine_->transfer_sessions(); }

const AccountInfo& DiskEngine::account() const { return engine_->account(); }
const ProgramHome& DiskEngine::home() const { return engine_->home(); }
TransferProgress& DiskEngine::progress() { return engine_->progress(); }
void DiskEngine::AddObserver(DiskObserver* observer) { engine_->AddObserver(observer); }
void DiskEngine::RemoveObserver(DiskObserver* observer) { engine_->RemoveObserver(observer); }

bool DiskEngine::RefreshTree() { return engine_->RefreshTree(); }
uint64_t DiskEngine::tree_generation() const { return engine_->tree_generation(); }
void DiskEngine::CopyTree(TreeFolders& tree) const { engine_->CopyTree(tree); }
void DiskEngine::ListFolder(const std::string& full_name, FolderItems& children) const {
  engine_->ListFolder(full_name, children);
}
bool DiskEngine::GetItem(const std::string& path, FileEntry& entry) const {
  return engine_->GetItem(path, entry);
}
int DiskEngine::GetItemKind(const std::string& path) const { return engine_->GetItemKind(path); }
bool DiskEngine::ItemExists(const std::string& path) const { return engine_->ItemExists(path); }
bool DiskEngine::FolderExists(const std::string& path) const { return engine_->FolderExists(path); }

int DiskEngine::FileIdOf(const std::string& path) {
  std::vector<FileInfo> parts;
  // The parts of a file carry the same file id, so the first one answers for them: three parts of
  // file 7 give 7. A failed lookup and an empty list both give 0, and the caller cannot tell them
  // apart.
  return engine_->GetFileParts(path, parts) && !parts.empty() ? parts.front().file_id : 0;
}
bool DiskEngine::AddFile(const std::string& path, const std::string& staged) {
  return engine_->AddFile(path, staged);
}
bool DiskEngine::AddFolder(const std::string& path, int64_t time) {
  return engine_->AddFolder(path, time);
}
bool DiskEngine::DeleteFile(const std::string& path) { return engine_->DeleteFile(path); }
bool DiskEngine::DeleteFolder(const std::string& path) { return engine_->DeleteFolder(path); }
// Returns a number where its neighbours return bool, and 0 means the move was made, as
// DiskService::SwapReplacement relies on. Testing the result like a bool would turn its meaning
// round.
int DiskEngine::Move(const std::string& source, const std::string& destination) {
  return engine_->Move(source, destination);
}
int DiskEngine::DownloadFile(const std::string& path, const std::string& local_folder,
                             bool replace) {
  return engine_->DownloadFile(path, local_folder, replace);
}
bool DiskEngine::CancelUpload(const std::string& path) { return engine_->CancelUpload(path); }
bool DiskEngine::CancelDownload(int file_id, const std::string& local_path) {
  return engine_->CancelDownload(file_id, local_path);
}
// Static, so the answer is not tied to one disk. Ask on the thread that made the refused change,
// and before that thread changes anything else on this or another disk.
DiskRefusal DiskEngine::refusal() { return SyncEngine::refusal(); }
// Keep the returned Batch in a variable until Commit. A discarded one is destroyed at the end of
// the statement, and the changes meant for it would then be made outside it.
DiskEngine::Batch DiskEngine::BeginBatch() { return Batch(engine_->BeginBatch()); }
std::string DiskEngine::StagingPathOf(const std::string& disk_path) const {
  return engine_->StagingPathOf(disk_path);
}
std::string DiskEngine::NewStagingPath() const { return engine_->NewStagingPath(); }

bool DiskEngine::ListTrash(std::vector<TrashEntry>& entries) { return engine_->ListTrash(entries); }
bool DiskEngine::RestoreFromTrash(const std::string& path, std::string& restored_as,
                                  std::string& error) {
  return engine_->RestoreFromTrash(path, restored_as, error);
}
bool DiskEngine::EmptyTrash() { return engine_->EmptyTrash(); }

bool DiskEngine::LookAtMailbox() { return engine_->RemoteScan(); }
bool DiskEngine::ReadMailbox(int steps, const std::function<bool()>& read) {
  return engine_->ReadMailbox(steps, read);
}

bool DiskEngine::auth_failed() const { return engine_->auth_failed(); }
int DiskEngine::failed_logins() const { return engine_->failed_logins(); }
NetError DiskEngine::connection_error() const { return engine_->connection_error(); }
EnginePhase DiskEngine::phase() const { return engine_->phase(); }
bool DiskEngine::mailbox_full(long long& used_kib, long long& limit_kib) const {
  return engine_->mailbox_full(used_kib, limit_kib);
}
bool DiskEngine::budget_spent(bool upload) const { return engine_->budget_spent(upload); }
bool DiskEngine::table_refused(long long& size, long long& limit) const {
  return engine_->table_refused(size, limit);
}
bool DiskEngine::IsIdle() { return engine_->IsIdle(); }
bool DiskEngine::MailboxSettled() { return engine_->MailboxSettled(); }
bool DiskEngine::IsPublished() { return engine_->IsPublished(); }
bool DiskEngine::IsFilePublished(const std::string& path) { return engine_->IsFilePublished(path); }
std::vector<bool> DiskEngine::ArePublished(const std::vector<std::string>& paths) {
  return engine_->ArePublished(paths);
}
unsigned long DiskEngine::publications() const { return engine_->publications(); }
bool DiskEngine::TransfersDone() { return engine_->TransfersDone(); }

std::string DiskEngine::SocketPath() const {
  // Only the home and the account's id go in, so a disk opened without workers can name the socket
  // of the process that runs them.
  return SyncEngine::SocketPath(engine_->home(), engine_->account().id);
}
