#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/DiskObserver.h"

class DiskEngine;

// Files written through the mount, kept in the staging folder until they are handed to the
// disk: a file is handed over (queued for upload, the file it replaces going to the trash) once
// it has been closed for kQuietMs, so that what programs do right after closing (set its times,
// rename a temporary file onto its name) applies to it first. The files waiting are listed in
// a journal beside them: a mount that ended, however it ended, hands them over at its next
// start, and nothing written is lost. A file handed over keeps a second link to its bytes until
// the disk holds it: the upload's copy goes when it fails for good (the mailbox full, the
// server refusing it), and then the file is staged again here, seen in the folder and handed
// over once more later, not lost.
class StagedWrites : public DiskObserver {
 public:
  struct File {
    std::string path;    // disk path
    std::string staged;  // the bytes, in the staging folder
    int fd = -1;         // open while a program holds it
    int opens = 0;
    bool changed = false;  // written since it was staged (or new)
    int64_t due = 0;       // steady milliseconds when it is handed over (0: open)
    bool handed = false;   // queued for upload: the staged bytes are the upload's now
    bool listed = false;   // in the journal: closed once since it was staged
  };
  using Handle = std::shared_ptr<File>;

  // `journal`: the file listing what waits.
  StagedWrites(DiskEngine& disk, const std::string& journal);
  ~StagedWrites() override;
  StagedWrites(const StagedWrites&) = delete;
  StagedWrites& operator=(const StagedWrites&) = delete;

  // Hands over what an earlier run left; starts handing over as files come due.
  void Start();
  // Hands over everything now, open or not (the mount ends). The disk paths of those the disk
  // refused: they stay listed for the next start.
  std::vector<std::string> FlushAll();

  // A new staged file for `path`, open (replacing one staged before); null with errno.
  Handle Create(const std::string& path);
  // The staged file of `path` opened once more; null when none is staged.
  Handle Reopen(const std::string& path);
  // A stored file staged for change: its bytes (none when `empty`) copied in by `copy`.
  Handle Stage(const std::string& path, bool empty, const std::function<bool(int fd)>& copy);
  // A program closed its descriptor (the kernel waits for this, not for Close): a file it
  // changed is listed now, so that a mount that ends before Close hands it over.
  void Flushed(const Handle& file);
  void Close(const Handle& file);
  // Takes a file's bytes already in the staging folder (`staged`) as written at `path`.
  void Adopt(const std::string& path, const std::string& staged);
  Handle Find(const std::string& path);
  // Staged files directly in the folder `full_name` ("\a\"), by name.
  std::map<std::string, Handle> In(const std::string& full_name);
  bool Any(const std::string& prefix);
  // Forgets a staged file (unlinked); open descriptors keep reading it.
  void Drop(const std::string& path);
  // A staged file (or every one below a folder) is now at `to`.
  void Rename(const std::string& from, const std::string& to);
  void Touch(const Handle& file);

  // An upload ended or the engine has nothing left to do: what was handed over is looked at
  // again.
  void FileEnded(const FinishedTransfer& file) override;
  void Idle() override;

  static constexpr int64_t kQuietMs = 1000;

 private:
  // The second link to a handed file's bytes, with the file's id on the disk (0: not known, as for
  // one an earlier run handed over).
  struct Kept {
    std::string link;
    int file_id = 0;
  };
  void Run();
  // Hands files over; those `all` is false for only when due. Lock held; released around the
  // disk's work.
  void HandOver(std::unique_lock<std::mutex>& guard, bool all);
  // Queues the file for upload; `kept` is the second link to its bytes (its link empty when
  // none could be made).
  bool Commit(const File& file, Kept& kept);
  // Lock held, no file being handed over: the second links of files the disk now holds go; a
  // file the disk no longer has (its upload failed) is staged again from its link.
  void Settle();
  // Lock held: the bytes at `link` staged again for `path`, due after a while; false when
  // they cannot be moved (they stay where they are).
  bool Restage(const std::string& path, const std::string& link);
  // Lock held: the second link of the file `file_id` goes, its upload done; false when none is
  // known by that id.
  bool DropStored(int file_id);
  // Lock held: forgets the second link kept for `path`, and its bytes.
  void ForgetKept(const std::string& path);
  // Lock held: `file` stands for its path; the bytes of one it replaces go unless a program
  // still holds them (they go at its close). True when it replaced one.
  bool Put(const Handle& file);
  // Lock held: until no file is being handed over (its name and bytes are the disk's then).
  void AwaitHandOver(std::unique_lock<std::mutex>& guard);
  void WriteJournal();
  void AppendJournal(File& file);
  void ReadJournal();
  static int64_t NowMs();

  DiskEngine& disk_;
  std::string journal_;
  std::mutex lock_;
  std::condition_variable woken_;
  std::condition_variable handed_;
  const File* handing_ = nullptr;
  std::map<std::string, Handle> files_;
  // The second links of the files handed over that the disk does not hold yet.
  std::map<std::string, Kept> kept_;
  bool ended_ = false;  // an upload ended since the links were last looked at
  bool stop_ = false;
  std::thread thread_;
};
