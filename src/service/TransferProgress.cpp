/*
 * Keeps the live state of transfers in slots keyed by thread and direction, beside bounded logs of
 * finished files and acknowledged parts. A transfer thread calls Begin, then SetFile, then Add as
 * bytes travel, then End; readers get copies built from the slots. Speeds come from RecordPart
 * alone, while percentages and moved bytes come from the slots. All of this shares lock_, which is
 * not recursive: Begin, End, Add and GetInfo take it themselves, whereas Now, Own, Active, Info
 * and FileSpeed rely on the caller holding it.
 */
#include "service/TransferProgress.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "mail/LinkMeter.h"

namespace {

// The cast keeps the low 32 bits, so this tick starts over about every 49.7 days; Now turns it
// into a clock that goes on.
uint32_t SteadyTick() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

TransferProgress::TransferProgress() : TransferProgress(SteadyTick) {}

TransferProgress::TransferProgress(TickSource tick) : tick_(std::move(tick)) {
  last_tick_ = tick_();
}

// Adds the ticks since the previous call to a 64-bit count: from 4294967290 to 4 it adds 10. Two
// calls must lie less than one full wrap apart, or that wrap is lost.
int64_t TransferProgress::Now() {
  const uint32_t tick = tick_();
  clock_ms_ += static_cast<uint32_t>(tick - last_tick_);  // unsigned: a wrap is harmless
  last_tick_ = tick;
  return clock_ms_;
}

uint32_t TransferProgress::FileSpeed(bool upload, int file_id, int64_t now) const {
  auto found = file_rates_.find(FileKey{upload, file_id});
  if (file_id == 0 || found == file_rates_.end()) return 0;
  // Rate gives bytes a second; the division drops the fraction, so 1999 becomes 1 and anything
  // below 1000 shows as 0.
  return static_cast<uint32_t>(found->second.Rate(now) / 1000);
}

double TransferProgress::Rate(bool upload) {
  std::lock_guard<std::mutex> guard(lock_);
  return rates_[upload].Rate(Now());
}

bool TransferProgress::Steady(bool upload) {
  std::lock_guard<std::mutex> guard(lock_);
  return rates_[upload].Steady(Now());
}

TransferProgress::Slot& TransferProgress::Own(bool upload) {
  return slots_[SlotKey{std::this_thread::get_id(), upload}];
}

void TransferProgress::Begin(bool upload, const std::string& name, uint32_t total, uint32_t payload,
                             const std::string& path, int part, int parts) {
  std::lock_guard<std::mutex> guard(lock_);
  Slot& slot = Own(upload);
  // Clears what the thread's previous part left, file fields included, so SetFile has to come
  // after Begin.
  slot = Slot{};
  slot.order = ++begun_;
  slot.upload = upload;
  slot.name = name;
  slot.part = part;
  slot.parts = parts;
  slot.path = path;
  slot.total = total;
  slot.payload = payload;
  // Changes nothing while a run is going on, so parts moving in parallel share one rate.
  rates_[upload].Begin(Now());
}

void TransferProgress::End(bool upload) {
  std::lock_guard<std::mutex> guard(lock_);
  slots_.erase(SlotKey{std::this_thread::get_id(), upload});
}

void TransferProgress::Add(bool upload, uint32_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = slots_.find(SlotKey{std::this_thread::get_id(), upload});
  if (found == slots_.end()) return;  // bytes of no counted transfer (a folder table, a scan)
  Slot& slot = found->second;
  slot.done += count;
  // The slot itself stays until End: Active passes over it for its empty name, but InFlight still
  // counts its bytes.
  if (slot.done >= slot.total) slot.name.clear();  // idle, though the transfer may be finishing
}

uint64_t TransferProgress::Percent(const Slot& slot) {
  // Widened before multiplying, since done * 100 would overflow 32 bits from about 43 million
  // bytes on. A total of 0 divides by 1.
  return static_cast<uint64_t>(slot.done) * 100 / (slot.total == 0 ? 1 : slot.total);
}

// The map is ordered by thread id, hence the sort by begin number. The pointers lead into slots_
// and hold only while the lock is kept and the slot is not erased.
std::vector<const TransferProgress::Slot*> TransferProgress::Active(bool upload) const {
  std::vector<const Slot*> active;
  for (const auto& [key, slot] : slots_)
    if (key.second == upload && !slot.name.empty()) active.push_back(&slot);
  std::sort(active.begin(), active.end(),
            [](const Slot* a, const Slot* b) { return a->order < b->order; });
  return active;
}

TransferInfo TransferProgress::Info(const Slot& slot, int64_t now) const {
  TransferInfo info;
  info.name = slot.name;
  info.part = slot.part;
  info.parts = slot.parts;
  info.total = slot.total;
  info.percent = Percent(slot);
  info.speed = FileSpeed(slot.upload, slot.file_id, now);
  info.path = slot.path;
  info.file_id = slot.file_id;
  info.file_size = slot.file_size;
  // Scales travelled bytes down to file bytes: with total 1400, payload 1000 and done 700 it gives
  // 500. The min keeps the result from passing payload.
  const uint64_t moved =
      slot.total == 0 || slot.payload == 0
          ? 0
          : uint64_t{std::min(slot.done, slot.total)} * slot.payload / slot.total;
  info.part_done = static_cast<int64_t>(moved);
  info.file_done = slot.done_before + info.part_done;
  info.target = slot.target;
  info.account = slot.account;
  return info;
}

bool TransferProgress::GetInfo(bool upload, TransferInfo& info) {
  std::lock_guard<std::mutex> guard(lock_);
  const std::vector<const Slot*> active = Active(upload);
  if (active.empty()) return false;
  info = Info(*active.front(), Now());
  return true;
}

std::vector<TransferInfo> TransferProgress::Running(bool upload) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<TransferInfo> running;
  const int64_t now = Now();
  for (const Slot* slot : Active(upload)) running.push_back(Info(*slot, now));
  return running;
}

void TransferProgress::BeginUpload(const std::string& name, uint32_t total, uint32_t payload,
                                   const std::string& path, int part, int parts) {
  Begin(true, name, total, payload, path, part, parts);
}
void TransferProgress::BeginDownload(const std::string& name, uint32_t total, uint32_t payload,
                                     const std::string& path, int part, int parts) {
  Begin(false, name, total, payload, path, part, parts);
}
void TransferProgress::SetFile(bool upload, const std::string& account, int file_id,
                               int64_t file_size, int64_t done_before, const std::string& target) {
  std::lock_guard<std::mutex> guard(lock_);
  Slot& slot = Own(upload);
  slot.account = account;
  slot.file_id = file_id;
  slot.file_size = file_size;
  slot.done_before = done_before;
  slot.target = target;
  const int64_t now = Now();
  // Files that ended without a word (a cancelled upload) leave their rate once it is idle.
  for (auto it = file_rates_.begin(); it != file_rates_.end();)
    it = it->second.Idle(now) ? file_rates_.erase(it) : std::next(it);
  // A file still in its run keeps its rate from part to part; one just swept out starts afresh.
  file_rates_[FileKey{upload, file_id}].Begin(now);
}

void TransferProgress::AddUploaded(uint32_t count) { Add(true, count); }
void TransferProgress::AddDownloaded(uint32_t count) { Add(false, count); }
void TransferProgress::EndUpload() { End(true); }
void TransferProgress::EndDownload() { End(false); }
bool TransferProgress::GetUploadInfo(TransferInfo& info) { return GetInfo(true, info); }
bool TransferProgress::GetDownloadInfo(TransferInfo& info) { return GetInfo(false, info); }

void TransferProgress::RecordFinished(const FinishedTransfer& transfer) {
  std::lock_guard<std::mutex> guard(lock_);
  finished_.push_back(transfer);
  ++finished_recorded_;
  // The file has ended, so its rate goes at once instead of waiting to become idle.
  file_rates_.erase(FileKey{transfer.upload, transfer.file_id});
  if (finished_.size() > kMaxFinished) finished_.pop_front();
}

std::vector<FinishedTransfer> TransferProgress::FinishedSince(uint64_t after, uint64_t& last) {
  std::lock_guard<std::mutex> guard(lock_);
  // Taken under the same lock as the list, so a caller that passes `last` back as `after` misses
  // no entry between the two calls, unless it was dropped from the log meanwhile.
  last = finished_recorded_;
  return Since(finished_, finished_recorded_, after);
}

uint64_t TransferProgress::InFlight(bool upload) {
  std::lock_guard<std::mutex> guard(lock_);
  uint64_t moving = 0;
  for (const auto& [key, slot] : slots_) {
    if (key.second != upload || slot.total == 0 || slot.payload == 0) continue;
    moving += uint64_t{std::min(slot.done, slot.total)} * slot.payload / slot.total;
  }
  return moving;
}

std::vector<FinishedTransfer> TransferProgress::Finished() {
  std::lock_guard<std::mutex> guard(lock_);
  return std::vector<FinishedTransfer>(finished_.begin(), finished_.end());
}

void TransferProgress::RecordPart(const FinishedTransfer& part) {
  std::lock_guard<std::mutex> guard(lock_);
  parts_.push_back(part);
  ++parts_recorded_;
  const int64_t now = Now();
  const uint64_t bytes = static_cast<uint64_t>(part.size > 0 ? part.size : 0);
  rates_[part.upload].Add(now, bytes);
  // Makes the file's rate if SetFile did not; TransferRate::Add then starts the run itself.
  if (part.file_id != 0) file_rates_[FileKey{part.upload, part.file_id}].Add(now, bytes);
  if (parts_.size() > kMaxFinished) parts_.pop_front();
}

std::vector<FinishedTransfer> TransferProgress::PartsSince(uint64_t after, uint64_t& last) {
  std::lock_guard<std::mutex> guard(lock_);
  last = parts_recorded_;
  return Since(parts_, parts_recorded_, after);
}

std::vector<FinishedTransfer> TransferProgress::Since(const std::deque<FinishedTransfer>& kept,
                                                      uint64_t recorded, uint64_t after) {
  // Entries are numbered from 1 and the oldest are dropped, so this is the number just before the
  // oldest kept. With 1500 recorded and 1000 kept it is 500: `after` 1200 skips 700 and returns
  // 1201 to 1500, while `after` 100 returns all 1000 kept.
  uint64_t first_kept = recorded - kept.size();
  size_t skip = after > first_kept ? static_cast<size_t>(after - first_kept) : 0;
  if (skip >= kept.size()) return {};
  return std::vector<FinishedTransfer>(kept.begin() + static_cast<long>(skip), kept.end());
}

uint64_t TransferProgress::LinkBytes() { return LinkMeter::total(); }
