#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

enum class UiCommandKind { CmdUploadFile, CmdUploadFolder, CmdDeleteFile, CmdDeleteFolder };

// An upload or deletion queued by the window and served by the first command thread.
struct UiCommand {
  UiCommandKind kind = UiCommandKind::CmdUploadFile;
  std::string account;
  std::string item_path;    // uploads: the local path; deletions: the remote path
  std::string folder_path;  // the remote folder shown when it was queued, with its "\"
};

// One file of a folder download, served by the second command thread.
struct FolderDownloadItem {
  std::string account;
  std::string local_folder;
  std::string remote_path;
};

// A first-in first-out queue with a lock of its own; Take waits at most `wait_ms`.
template <class T>
class CommandQueue {
 public:
  void Push(T item) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }
  std::optional<T> Take(int wait_ms) {
    std::unique_lock<std::mutex> guard(lock_);
    ready_.wait_for(guard, std::chrono::milliseconds(wait_ms),
                    [this] { return !items_.empty() || woken_; });
    woken_ = false;
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void Wake() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      woken_ = true;
    }
    ready_.notify_all();
  }
  size_t Size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return items_.size();
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool woken_ = false;
};
