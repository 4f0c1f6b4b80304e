/*
 * Keeps one slot for the running upload and one for the running download, plus two bounded logs of
 * ended files and parts. A transfer opens its slot with a Begin call, may describe the file with
 * SetFile, feeds byte counts through the Add calls and closes with an End call, while readers take
 * copies. One non-recursive mutex guards all of it, so the private helpers either lock for their
 * callers or rely on them holding it, never both.
 */
#include "engine/TransferProgress.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>

namespace {

// Cutting the count to 32 bits makes it wrap after about 49.7 days, so only differences between
// two ticks mean anything.
uint32_t SteadyTick() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Formats twice: the first pass only measures, the second writes. The extra byte is for the
// terminator, which the final resize drops. `format` must take a string, a PRIu64 and a PRIu32, in
// that order.
std::string Line(const char* format, const std::string& name, uint64_t percent, uint32_t speed) {
  int size = snprintf(nullptr, 0, format, name.c_str(), percent, speed);
  std::string line(static_cast<size_t>(size) + 1, '\0');
  snprintf(line.data(), line.size(), format, name.c_str(), percent, speed);
  line.resize(static_cast<size_t>(size));
  return line;
}

}  // namespace

TransferProgress& TransferProgress::Instance() {
  static TransferProgress* instance = new TransferProgress(SteadyTick);  // lives to the end
  return *instance;
}

TransferProgress::TransferProgress(TickSource tick) : tick_(std::move(tick)) {
  upload_.window_start = download_.window_start = tick_();
}

// Takes the lock itself. It also resets what SetFile stores, so SetFile has to come after it for
// each part.
void TransferProgress::Begin(Slot& slot, const std::string& name, uint32_t total,
                             uint32_t payload, const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  slot.name = name;
  slot.path = path;
  slot.file_id = 0;
  slot.file_size = slot.done_before = 0;
  slot.target.clear();
  slot.account.clear();
  slot.total = total;
  slot.payload = payload;
  slot.done = slot.speed = slot.window_bytes = 0;
  slot.window_start = tick_();
}

void TransferProgress::Add(Slot& slot, uint32_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  slot.done += count;
  // An empty name is what marks a slot idle for GetInfo and StatusText; `payload` stays, so
  // InFlight counts the part until its End call.
  if (slot.done >= slot.total) slot.name.clear();  // idle, though the transfer may be finishing
  slot.window_bytes += count;
  uint32_t elapsed = tick_() - slot.window_start;  // unsigned: a wrap of the clock is harmless
  // Bytes per millisecond over the current window, rounded down: 400000 bytes in 20000 ms give 20.
  // The first case avoids dividing by zero when no millisecond has passed.
  slot.speed = elapsed == 0 ? slot.window_bytes / 1000 : slot.window_bytes / elapsed;
  if (elapsed >= kWindowMs) {
    slot.window_bytes = 0;
    slot.window_start = tick_();
  }
}

// The caller holds the lock. A zero total is changed to 1 in the slot itself, which keeps the
// division defined.
uint64_t TransferProgress::Percent(Slot& slot) {
  if (slot.total == 0) slot.total = 1;
  return static_cast<uint64_t>(slot.done) * 100 / slot.total;
}

bool TransferProgress::GetInfo(Slot& slot, TransferInfo& info) {
  std::lock_guard<std::mutex> guard(lock_);
  if (slot.name.empty()) return false;
  uint64_t percent = Percent(slot);
  info = TransferInfo{};
  info.name = slot.name;
  info.total = slot.total;
  info.percent = percent;
  info.speed = slot.speed;
  info.path = slot.path;
  info.file_id = slot.file_id;
  info.file_size = slot.file_size;
  // Scales travelled bytes to file bytes: 500 of 1000 with a payload of 700 give 350. The 64-bit
  // product cannot overflow, and the clamp keeps the result within the payload.
  const uint64_t moved = slot.total == 0 || slot.payload == 0
                             ? 0
                             : uint64_t{std::min(slot.done, slot.total)} * slot.payload / slot.total;
  info.file_done = slot.done_before + static_cast<int64_t>(moved);
  info.target = slot.target;
  info.account = slot.account;
  return true;
}

std::string TransferProgress::StatusText() {
  std::lock_guard<std::mutex> guard(lock_);
  std::string text;
  if (!download_.name.empty())
    text += Line("正在下载 %s, %" PRIu64 "%% %" PRIu32 "k/s\r\n", download_.name,
                 Percent(download_), download_.speed);
  if (!upload_.name.empty())
    text += Line("正在上传 %s, %" PRIu64 "%% %" PRIu32 "k/s", upload_.name, Percent(upload_),
                 upload_.speed);
  return text;
}

void TransferProgress::BeginUpload(const std::string& name, uint32_t total, uint32_t payload,
                                    const std::string& path) {
  Begin(upload_, name, total, payload, path);
}
void TransferProgress::BeginDownload(const std::string& name, uint32_t total, uint32_t payload,
                                      const std::string& path) {
  Begin(download_, name, total, payload, path);
}
void TransferProgress::SetFile(bool upload, const std::string& account, int file_id,
                               int64_t file_size, int64_t done_before, const std::string& target) {
  std::lock_guard<std::mutex> guard(lock_);
  Slot& slot = upload ? upload_ : download_;
  slot.account = account;
  slot.file_id = file_id;
  slot.file_size = file_size;
  slot.done_before = done_before;
  slot.target = target;
}

void TransferProgress::AddUploaded(uint32_t count) { Add(upload_, count); }
void TransferProgress::AddDownloaded(uint32_t count) { Add(download_, count); }
void TransferProgress::EndUpload() {
  std::lock_guard<std::mutex> guard(lock_);
  upload_.name.clear();
  // InFlight looks at the payload and not at the name, so this is what takes the ended part out of
  // its sum.
  upload_.payload = 0;
}
void TransferProgress::EndDownload() {
  std::lock_guard<std::mutex> guard(lock_);
  download_.name.clear();
  download_.payload = 0;
}
bool TransferProgress::GetUploadInfo(TransferInfo& info) { return GetInfo(upload_, info); }
bool TransferProgress::GetDownloadInfo(TransferInfo& info) { return GetInfo(download_, info); }

void TransferProgress::RecordFinished(const FinishedTransfer& transfer) {
  std::lock_guard<std::mutex> guard(lock_);
  finished_.push_back(transfer);
  // Counts on when old entries are dropped, so an entry's number never changes.
  ++finished_recorded_;
  if (finished_.size() > kMaxFinished) finished_.pop_front();
}

std::vector<FinishedTransfer> TransferProgress::FinishedSince(uint64_t after, uint64_t& last) {
  std::lock_guard<std::mutex> guard(lock_);
  // Read under the same lock as the entries, so passing `last` back as `after` neither repeats nor
  // misses a kept entry.
  last = finished_recorded_;
  return Since(finished_, finished_recorded_, after);
}

uint64_t TransferProgress::InFlight(bool upload) {
  std::lock_guard<std::mutex> guard(lock_);
  const Slot& slot = upload ? upload_ : download_;
  if (slot.total == 0 || slot.payload == 0) return 0;
  const uint64_t done = std::min(slot.done, slot.total);
  return done * slot.payload / slot.total;
}

std::vector<FinishedTransfer> TransferProgress::Finished() {
  std::lock_guard<std::mutex> guard(lock_);
  return std::vector<FinishedTransfer>(finished_.begin(), finished_.end());
}

void TransferProgress::RecordPart(const FinishedTransfer& part) {
  std::lock_guard<std::mutex> guard(lock_);
  parts_.push_back(part);
  ++parts_recorded_;
  if (parts_.size() > kMaxFinished) parts_.pop_front();
}

std::vector<FinishedTransfer> TransferProgress::PartsSince(uint64_t after, uint64_t& last) {
  std::lock_guard<std::mutex> guard(lock_);
  last = parts_recorded_;
  return Since(parts_, parts_recorded_, after);
}

std::vector<FinishedTransfer> TransferProgress::Since(const std::deque<FinishedTransfer>& kept,
                                                     uint64_t recorded, uint64_t after) {
  // The number of the last dropped entry. With 1005 recorded and 1000 kept it is 5; `after` 7 then
  // skips two and starts at number 8, while `after` 3 starts at 6, the oldest left.
  uint64_t first_kept = recorded - kept.size();
  size_t skip = after > first_kept ? static_cast<size_t>(after - first_kept) : 0;
  if (skip >= kept.size()) return {};
  return std::vector<FinishedTransfer>(kept.begin() + static_cast<long>(skip), kept.end());
}
