/*
 * Shows the transfers under way and in the queue as a table that a one-second timer brings up to
 * date. Each tick polls the running parts, folds them into files, merges these into rows_, drops
 * what ended, adds the queue's waiting files and only then draws. Between ticks rows_ keeps what
 * the polled data lacks: the cancelled mark, the rate's history and the idle count. Once a tick is
 * done, list item i shows rows_[i], and cancelling by row number relies on that.
 */
#include "ui/RunningTransfersPage.h"

#include <QLabel>
#include <QMenu>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "app/DisplayText.h"
#include "app/SteadyClock.h"

RunningTransfersPage::RunningTransfersPage(TransferProgress& progress, Cancel cancel,
                                           Waiting waiting, QWidget* parent)
    : QWidget(parent),
      progress_(progress),
      cancel_(std::move(cancel)),
      waiting_(std::move(waiting)),
      overall_(new QLabel(this)),
      list_(new QTreeWidget(this)) {
  setObjectName("RunningTransfersPage");
  overall_->setObjectName("overallLine");
  list_->setObjectName("taskList");
  list_->setHeaderLabels({"文件名", "大小", "状态", "进度", "速度", "剩余时间"});
  list_->setColumnWidth(0, 170);
  for (int column = 1; column < 6; ++column) list_->setColumnWidth(column, 72);
  list_->setRootIsDecorated(false);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(overall_);
  layout->addWidget(list_);
  // The returned list is ignored: the call is made to set finished_seen_, the mark from which
  // DropEnded asks, so that transfers which ended before the page was made stay out of the totals.
  progress_.FinishedSince(UINT64_MAX, finished_seen_);
  connect(&timer_, &QTimer::timeout, this, &RunningTransfersPage::Tick);
  connect(list_, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QTreeWidgetItem* item = list_->itemAt(at);
    // No menu for a click below the last row, nor when the page was given no cancel callback.
    if (item == nullptr || !cancel_) return;
    QMenu menu(this);
    const int row = list_->indexOfTopLevelItem(item);
    menu.addAction("取消", this, [this, row] { CancelRow(row); });
    menu.exec(list_->viewport()->mapToGlobal(at));
  });
  timer_.start(1000);
}

// Files keep the order in which their first parts appear. Part bytes and speeds are summed,
// file_done is worked out anew, and the other fields stay those of the first part.
std::vector<RunningTransfersPage::Row> RunningTransfersPage::Fold(
    const std::vector<TransferInfo>& parts, bool upload) {
  std::vector<Row> files;
  std::vector<int64_t> before;  // per file: the most its parts say was done before them
  for (const TransferInfo& part : parts) {
    Row candidate;
    candidate.upload = upload;
    candidate.running = true;
    candidate.info = part;
    size_t at = 0;
    while (at < files.size() && !SameFile(files[at], candidate)) ++at;
    if (at == files.size()) {
      files.push_back(candidate);
      before.push_back(part.file_done - part.part_done);
      continue;
    }
    TransferInfo& file = files[at].info;
    // A part's file_done includes its own bytes, so the difference is what was done before it, and
    // the largest such figure counts. Parts at 50 (10 their own) and 47 (5 their own) give 40 and
    // 42, so the file stands at 42 + 15 = 57.
    before[at] = std::max(before[at], part.file_done - part.part_done);
    file.part_done += part.part_done;
    file.file_done = before[at] + file.part_done;
    file.speed += part.speed;
  }
  return files;
}

bool RunningTransfersPage::SameFile(const Row& a, const Row& b) {
  if (a.upload != b.upload || a.info.account != b.info.account) return false;
  // An id of 0 tells no files apart, so path and name decide then, and a row with an id never
  // matches one without.
  if (a.info.file_id == 0 || b.info.file_id == 0)
    return a.info.file_id == b.info.file_id && a.info.path == b.info.path &&
           a.info.name == b.info.name;
  return a.info.file_id == b.info.file_id && a.info.target == b.info.target;
}

// A file seen again takes its row, its progress never less than the row showed; a new file
// gets a row of its own.
void RunningTransfersPage::Merge(std::vector<Row> files, bool upload) {
  // The direction's rows are all taken as idle first. A file found below overwrites its row with a
  // fresh one whose idle_ticks is 0, so only rows missing from this poll keep the raised count.
  for (Row& row : rows_) {
    if (row.upload != upload) continue;
    row.running = false;
    ++row.idle_ticks;
  }
  for (Row& file : files) {
    auto same = std::find_if(rows_.begin(), rows_.end(),
                             [&](const Row& row) { return SameFile(row, file); });
    if (same != rows_.end()) {
      // The fold knows nothing of earlier ticks, so the mark and the rate's samples are carried
      // over before the row is overwritten; otherwise the rate would start from nothing every
      // second.
      file.cancelled = same->cancelled;
      file.rate = same->rate;
      // Progress is held up only while the size stays the same; with another size the new figures
      // are taken as they come, even if lower.
      if (file.info.file_size == same->info.file_size) {
        file.info.file_done = std::max(file.info.file_done, same->info.file_done);
        file.info.percent = std::max(file.info.percent, same->info.percent);
      }
      *same = file;
      continue;
    }
    // Downloads above uploads.
    auto place = upload ? rows_.end()
                        : std::find_if(rows_.begin(), rows_.end(),
                                       [](const Row& row) { return row.upload; });
    rows_.insert(place, file);
  }
}

void RunningTransfersPage::ShowRow(int index, const Row& row) {
  const TransferInfo& info = row.info;
  QTreeWidgetItem* item = list_->topLevelItem(index);
  // Without a file size the row falls back on the part's total and percent: 2000 at 25 percent
  // counts as 500 done.
  const bool whole = info.file_size > 0;
  const int64_t size = whole ? info.file_size : info.total;
  const int64_t done =
      whole ? info.file_done : static_cast<int64_t>(info.total) * info.percent / 100;
  // The rate of the bytes on their way over the last seconds: shown from the first seconds, a
  // wait for the server as a wait.
  const int64_t rate = static_cast<int64_t>(row.rate->Rate());
  item->setText(0, QString::fromStdString(info.path.empty() ? info.name : info.path));
  item->setText(1, QString::fromStdString(ByteText(size)));
  QString state = row.cancelled ? "已取消" : row.upload ? "正在上传" : "正在下载";
  if (row.waiting && !row.cancelled)
    state = row.reason.empty() ? QString("等待中")
                               : QString("等待重试：") + QString::fromStdString(row.reason);
  item->setText(2, state);
  item->setToolTip(2, state);
  // Rounds down, so 999 of 1000 shows 99%; an unknown size shows 0% instead of dividing by zero.
  item->setText(3, QString::number(size > 0 ? done * 100 / size : 0) + "%");
  item->setText(4, rate > 0 ? QString::fromStdString(ByteText(rate)) + "/s" : "--");
  // 3000 bytes left at 1000 a second give 3 seconds; a rate of 0 must not reach the division.
  item->setText(5, rate > 0 ? QString::fromStdString(DurationText((size - done) / rate)) : "--");
}

void RunningTransfersPage::DropEnded() {
  // finished_seen_ is passed both as the starting point and as the mark to move on, so a later
  // tick does not count the same file again.
  std::vector<FinishedTransfer> ended = progress_.FinishedSince(finished_seen_, finished_seen_);
  for (const FinishedTransfer& file : ended) {
    if (file.note != MergeNote::kNone) continue;  // a merge notice, not a transfer
    Ended& count = ended_[file.upload ? 1 : 0];
    ++count.files;
    // A failed file counts among the ended ones but adds no bytes.
    count.failed += file.ok ? 0 : 1;
    count.bytes += file.ok ? file.size : 0;
  }
  // A row that stopped moving and is still queued comes back as a waiting row.
  rows_.erase(std::remove_if(rows_.begin(), rows_.end(),
                             [&](const Row& row) {
                               // Waiting rows are thrown away on each tick; AddWaiting builds them
                               // anew from the current queue.
                               if (row.waiting || row.idle_ticks >= kIdleTicks) return true;
                               return std::any_of(
                                   ended.begin(), ended.end(), [&](const FinishedTransfer& file) {
                                     // A row with id 0 cannot be matched to an ended file and
                                     // leaves by idling out.
                                     return file.file_id != 0 && file.file_id == row.info.file_id &&
                                            file.upload == row.upload;
                                   });
                             }),
              rows_.end());
}

void RunningTransfersPage::AddWaiting(const std::vector<WaitingFile>& waiting) {
  for (const WaitingFile& file : waiting) {
    Row row;
    row.upload = file.upload;
    row.info.account = file.account;
    row.info.file_id = file.file_id;
    row.info.path = file.path;
    row.info.file_size = file.size;
    row.info.file_done = file.done;
    // SameFile would not do here, as it also compares the target, which a WaitingFile does not
    // carry. Rows added earlier in this loop are seen too.
    const bool shown = std::any_of(rows_.begin(), rows_.end(), [&](const Row& other) {
      return other.upload == row.upload && other.info.file_id == row.info.file_id &&
             other.info.account == row.info.account;
    });
    if (shown) continue;
    row.waiting = true;
    row.reason = file.reason;
    rows_.push_back(row);
  }
}

// "上传：3/10 个文件，1.2 MB/5.0 MB": the files that ended since the page opened against those
// and all that run or wait.
void RunningTransfersPage::ShowOverall() {
  QStringList parts;
  for (const bool upload : {false, true}) {
    const Ended& ended = ended_[upload ? 1 : 0];
    uint64_t files = ended.files;
    // Ended bytes go into both sums: 4 MB ended plus a row at 1 of 6 MB shows 5 MB/10 MB.
    int64_t done = ended.bytes, total = ended.bytes;
    for (const Row& row : rows_) {
      if (row.upload != upload) continue;
      ++files;
      done += row.info.file_done;
      total += row.info.file_size;
    }
    if (files == 0) continue;
    QString text =
        QString("%1：%2/%3 个文件，%4/%5")
            .arg(upload ? "上传" : "下载")
            .arg(ended.files)
            .arg(files)
            .arg(QString::fromStdString(ByteText(done)), QString::fromStdString(ByteText(total)));
    if (ended.failed > 0) text += QString("，%1 个失败").arg(ended.failed);
    parts << text;
  }
  overall_->setText(parts.isEmpty() ? QString("没有正在传输或等待的文件") : parts.join("；"));
}

void RunningTransfersPage::Tick() {
  Merge(Fold(progress_.Running(false), false), false);
  Merge(Fold(progress_.Running(true), true), true);
  // Sampled after both merges, so the rate sees the progress as the row shows it. A stalled row is
  // sampled too, with an unchanged count.
  const int64_t now_ms = SteadyNowMs();
  for (Row& row : rows_)
    if (!row.waiting) row.rate->Sample(now_ms, static_cast<uint64_t>(row.info.file_done));
  const std::vector<WaitingFile> waiting = waiting_ ? waiting_() : std::vector<WaitingFile>();
  DropEnded();
  AddWaiting(waiting);
  ShowOverall();
  // Items are added or removed only at the end and otherwise reused. takeTopLevelItem hands the
  // item over to the caller, hence the delete.
  while (list_->topLevelItemCount() > static_cast<int>(rows_.size()))
    delete list_->takeTopLevelItem(list_->topLevelItemCount() - 1);
  while (list_->topLevelItemCount() < static_cast<int>(rows_.size()))
    list_->addTopLevelItem(new QTreeWidgetItem);
  for (size_t i = 0; i < rows_.size(); ++i) ShowRow(static_cast<int>(i), rows_[i]);
}

void RunningTransfersPage::CancelRow(int row) {
  if (!cancel_ || row < 0 || row >= static_cast<int>(rows_.size())) return;
  Row& chosen = rows_[static_cast<size_t>(row)];
  // chosen refers into rows_, so the callback must not change rows_ before the mark below is set.
  cancel_(chosen.info, chosen.upload);
  chosen.cancelled = true;
  QTreeWidgetItem* item = list_->topLevelItem(row);
  // Written at once rather than at the next tick; from then on ShowRow draws it from the mark.
  if (item != nullptr) item->setText(2, "已取消");
}

QString RunningTransfersPage::PartName(const TransferInfo& info) {
  const QString name = QString::fromStdString(ShownName(info.name));
  return info.parts <= 1 ? name : QString("%1(第%2部分)").arg(name).arg(info.part);
}

// Reads the parts directly, without Fold or rows_, so it needs no page, and a file moving in three
// parts gives three lines.
QString RunningTransfersPage::StatusLine(TransferProgress& progress) {
  QStringList lines;
  for (const bool upload : {false, true}) {
    for (const TransferInfo& info : progress.Running(upload))
      lines << QString("%1 %2, %3% %4k/s")
                   .arg(upload ? "正在上传" : "正在下载", PartName(info))
                   .arg(info.percent)
                   .arg(info.speed);
  }
  return lines.join('\n');
}
