/*
 * Collects what the engine's threads report and turns it into counters, messages and closing
 * summaries. The observer callbacks only store under lock_; Update and Finish swap the stored
 * events out, then count and print without the lock, so both belong on one thread. A download
 * counts as soon as it ends, while an upload first waits in unpublished_ until a folder table
 * names it. Begin sets the totals before the first Update, and Finish collects once more before it
 * sums up.
 */
#include "cli/RunMonitor.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "app/SteadyClock.h"
#include "cli/CliFormat.h"
#include "service/TransferProgress.h"

namespace {

size_t TerminalColumns() {
  struct winsize size {};
  // A failed call, as when output goes to a file, and a width under 20 both give 80; a width of 20
  // gives 19.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 20) return 80;
  return size.ws_col - 1;  // the last column would wrap on some terminals
}

// A negative size counts as 0, since the cast to unsigned would turn it into a huge number.
uint64_t Bytes(const std::vector<FileInfo>& parts) {
  uint64_t bytes = 0;
  for (const FileInfo& part : parts) bytes += static_cast<uint64_t>(part.size > 0 ? part.size : 0);
  return bytes;
}

}  // namespace

void RunMonitor::Begin(const QueueSnapshot& queue) {
  const std::vector<FileInfo>& uploads = queue.uploads;
  const std::vector<FileInfo>& downloads = queue.downloads;
  up_.files_total = queue.UploadFiles();
  up_.bytes_total += Bytes(uploads);
  down_.files_total = queue.DownloadFiles();
  down_.bytes_total += Bytes(downloads);
  line_.SetTotals(up_.files_total + down_.files_total, up_.bytes_total + down_.bytes_total);
  // The parts of one file share one entry, and the direction in the key keeps an upload and a
  // download with the same id apart.
  for (const FileInfo& part : uploads) queued_.insert({true, part.file_id});
  for (const FileInfo& part : downloads) queued_.insert({false, part.file_id});
  // CountFrom has to be called after Begin, or its start is overwritten here.
  start_ = std::chrono::steady_clock::now();
}

void RunMonitor::PartMoved(const FinishedTransfer& part) {
  std::lock_guard<std::mutex> guard(lock_);
  parts_.push_back(part);
}

void RunMonitor::FileEnded(const FinishedTransfer& file) {
  std::lock_guard<std::mutex> guard(lock_);
  files_.push_back(file);
}

void RunMonitor::Idle() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    idle_ = true;
  }
  changed_.notify_all();
}

bool RunMonitor::Wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock_);
  // The predicate makes an Idle that came before this call return at once, and a spurious wakeup
  // go on waiting.
  changed_.wait_for(guard, limit, [this] { return idle_; });
  const bool idle = idle_;
  idle_ = false;
  return idle;
}

void RunMonitor::TakeFinished() {
  std::vector<FinishedTransfer> parts, files;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Swapping keeps the lock short: the engine's threads are not held up while this one prints.
    parts.swap(parts_);
    files.swap(files_);
  }
  auto ours = [this](const FinishedTransfer& transfer) {
    return !only_queued_ || queued_.count({transfer.upload, transfer.file_id}) != 0;
  };
  for (const FinishedTransfer& part : parts) {
    if (!ours(part)) continue;
    const uint64_t bytes = static_cast<uint64_t>(part.size > 0 ? part.size : 0);
    part_bytes_ += bytes;
    (part.upload ? up_ : down_).moved += bytes;
    OpenFile& open = open_[{part.upload, part.file_id}];
    ++open.parts;
    open.bytes += bytes;
  }
  // Files come after parts: a file's last part may be in the same batch, and would otherwise put
  // the file back in open_ after its end.
  for (const FinishedTransfer& file : files) {
    // A notice of the folder-table merge is not a transfer, but what it did to the user's
    // files is said, a loss above all.
    if (file.note != MergeNote::kNone) {
      ClearLine();
      fprintf(stderr, "velquor-cli: %s%s\n", file.ok ? "merged: " : "lost in a merge: ",
              CliFormat::Printable(CliFormat::Merged(file.name, file.note, file.detail)).c_str());
      // Skipped before the queue check, so a merge notice is told even under OnlyQueued and never
      // counts as a failed transfer.
      continue;
    }
    if (!ours(file)) continue;
    open_.erase({file.upload, file.file_id});
    Direction& direction = file.upload ? up_ : down_;
    if (!file.ok) {
      ++direction.failed;
      ClearLine();
      fprintf(stderr, "velquor-cli: %s of %s failed: %s\n", file.upload ? "upload" : "download",
              CliFormat::Quoted(file.path).c_str(), CliFormat::Printable(file.reason).c_str());
      continue;
    }
    if (file.upload)
      unpublished_.push_back(file);
    else
      Tell(direction, file);
  }
}

void RunMonitor::TakePublished(bool last) {
  // Read before asking, so a publication that happens during the question still shows as a change
  // next time.
  const unsigned long publications_now = publications();
  // With nothing waiting, the new count is not recorded, so the next stored file is asked about at
  // once.
  if (unpublished_.empty() || (!last && publications_now == publications_seen_)) return;
  publications_seen_ = publications_now;
  std::vector<std::string> paths;
  paths.reserve(unpublished_.size());
  for (const FinishedTransfer& file : unpublished_) paths.push_back(file.path);
  const std::vector<bool> named = published(paths);
  std::vector<FinishedTransfer> waiting;
  for (size_t i = 0; i < unpublished_.size(); ++i) {
    // A file without an answer, when the reply is shorter than the list, keeps waiting.
    if (i < named.size() && named[i])
      Tell(up_, unpublished_[i]);
    else
      waiting.push_back(unpublished_[i]);
  }
  unpublished_.swap(waiting);
}

ProgressLine::Totals RunMonitor::TotalsOf(bool upload, const Direction& direction) const {
  // Filled by position: the order is that of ProgressLine::Totals, not of Direction.
  ProgressLine::Totals totals{direction.files, direction.bytes, direction.moved, direction.failed};
  for (const auto& [key, open] : open_) {
    if (key.first != upload) continue;
    ++totals.open_files;
    totals.open_parts += open.parts;
    totals.open_bytes += open.bytes;
  }
  return totals;
}

void RunMonitor::Tell(Direction& direction, const FinishedTransfer& file) {
  ++direction.files;
  direction.bytes += static_cast<uint64_t>(file.size > 0 ? file.size : 0);
  if (!terminal_ && !quiet_)
    printf("%s %s\n", file.upload ? "uploaded" : "downloaded",
           CliFormat::Quoted(file.path).c_str());
}

std::string RunMonitor::Current() const {
  TransferInfo info;
  if (progress_.GetUploadInfo(info) || progress_.GetDownloadInfo(info))
    return CliFormat::Quoted(info.path.empty() ? info.name : info.path);
  return "";
}

void RunMonitor::Update() {
  TakeFinished();
  TakePublished(false);
  const uint64_t moving = progress_.InFlight(true) + progress_.InFlight(false);
  // A part's bytes leave the running slot a moment before they count as done: the line never
  // goes back.
  if (part_bytes_ + moving > shown_bytes_ || last_move_ms_ == 0) last_move_ms_ = SteadyNowMs();
  // With 90 bytes done and 10 moving, 100 are shown; if the 10 leave their slot before PartMoved
  // is taken in, the sum drops to 90 but 100 stays.
  shown_bytes_ = std::max(shown_bytes_, part_bytes_ + moving);
  // Failed files and stored uploads still waiting for a folder table count as done here: 5
  // uploaded, 2 waiting, 1 failed and 3 downloaded give 11.
  line_.Sample(SteadyNowMs(),
               up_.files + unpublished_.size() + up_.failed + down_.files + down_.failed,
               shown_bytes_, part_bytes_, TransferProgress::LinkBytes());
  if (terminal_ && !quiet_) {
    std::string current = Current();
    const std::string doing = SteadyNowMs() - last_move_ms_ > 400 ? phase() : std::string();
    if (!doing.empty()) current = doing + " ...";
    printf("\r\033[K%s", line_.Text(current, TerminalColumns()).c_str());
    drawn_ = true;
  }
  fflush(stdout);
}

void RunMonitor::ClearLine() {
  if (!drawn_) return;
  printf("\r\033[K");
  // Flushed at once because standard error is not buffered: the erase would otherwise arrive after
  // the message and wipe it.
  fflush(stdout);
  drawn_ = false;
}

size_t RunMonitor::Finish() {
  TakeFinished();
  // The last question is asked even without a new publication; uploads still unnamed stay out of
  // the summary and get the warning below, also when quiet.
  TakePublished(true);
  ClearLine();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (!quiet_) {
    if (up_.files_total + up_.files + up_.failed > 0)
      printf("%s\n", ProgressLine::Summary("uploaded", TotalsOf(true, up_), seconds).c_str());
    if (down_.files_total + down_.files + down_.failed > 0)
      printf("%s\n", ProgressLine::Summary("downloaded", TotalsOf(false, down_), seconds).c_str());
  }
  fflush(stdout);
  if (!unpublished_.empty())
    fprintf(stderr,
            "velquor-cli: %zu stored file%s not in a folder table yet: other installations do "
            "not see %s\n",
            unpublished_.size(), unpublished_.size() == 1 ? "" : "s",
            unpublished_.size() == 1 ? "it" : "them");
  return up_.failed + down_.failed;
}
