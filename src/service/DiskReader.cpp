/*
 * Serves reads of stored files part by part. Open takes down a file's parts, Read finds the part
 * under each offset, and OpenPart gets it from the cache or has it fetched and checked through
 * Fetch, with CheckWhole as the last resort. A background thread, started by the constructor and
 * joined by the destructor, takes the same OpenPart path for what ReadAhead queues. `lock_` guards
 * that queue, the stop flag and the pool of sessions, and it is not held while a part is fetched.
 */
#include "service/DiskReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "app/FileDescriptor.h"
#include "app/Logger.h"
#include "engine/RemoteInput.h"
#include "engine/SyncEngine.h"
#include "mail/ImapClient.h"
#include "message/Md5Digest.h"
#include "service/DiskEngine.h"

namespace {

// 1 MiB, the buffer size for copying and hashing. The buffers are vectors, which keeps them off
// the thread's stack.
constexpr size_t kBlock = 1 << 20;

// Every byte of `from` onto `to`, both from offset 0.
bool CopyAll(int from, int to) {
  std::vector<char> block(kBlock);
  for (off_t at = 0;;) {
    const ssize_t got = pread(from, block.data(), block.size(), at);
    if (got < 0) return false;
    if (got == 0) return true;
    // pwrite may take fewer bytes than offered. If 1000000 of 1048576 bytes went out, the next
    // round writes the other 48576 at `at + 1000000`.
    for (ssize_t put = 0; put < got;) {
      const ssize_t n = pwrite(to, block.data() + put, static_cast<size_t>(got - put), at + put);
      if (n <= 0) return false;
      put += n;
    }
    at += got;
  }
}

}  // namespace

// Reading ahead takes one of the sessions at a time; the reads in front keep the others.
constexpr size_t kMaxAhead = 4;

// At least one session is allowed whatever the caller passes: with none, TakeSession would wait
// for ever, as no session could be made or given back.
DiskReader::DiskReader(DiskEngine& disk, PartCache& cache, int sessions, int timeout_ms)
    : disk_(disk), cache_(cache), sessions_left_(std::max(1, sessions)), timeout_ms_(timeout_ms) {
  // Started in the body, once the lock, the queue and the conditions the thread uses are
  // constructed.
  ahead_thread_ = std::thread([this] { RunAhead(); });
}

// The flag is set under the lock so that the thread cannot miss it between testing its condition
// and going to sleep. Parts still queued are dropped, but a fetch under way is finished first, so
// the destructor may wait for the server.
DiskReader::~DiskReader() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  ahead_wanted_.notify_all();
  ahead_thread_.join();
}

void DiskReader::ReadAhead(const OpenFile& file, int64_t offset) {
  std::shared_ptr<const OpenFile> copy;
  int64_t at = offset;
  // Two rounds at most. With parts of 100 bytes and offset 150, the first round takes the part
  // from 100 and moves `at` to 200, the second takes the part from 200.
  for (int parts = 0; parts < 2 && at < file.size; ++parts) {
    const FileInfo* part = PartAt(file, at);
    // A part without a uid is not in the mailbox yet; Read takes it from its local copy, so there
    // is nothing to fetch.
    if (part == nullptr || part->uid.empty()) break;
    at = RemoteInput::PartOffset(*part) + part->size;
    if (cache_.Has(PartCache::Key{file.file_id, file.content, part->part})) continue;
    // The thread may get to the part after the caller's OpenFile is gone, so the queue shares
    // ownership of a copy. It is made once for both parts, and not at all when both are cached.
    if (copy == nullptr) copy = std::make_shared<const OpenFile>(file);
    std::lock_guard<std::mutex> guard(lock_);
    const bool wanted = std::any_of(ahead_.begin(), ahead_.end(), [&](const auto& item) {
      return item.first->file_id == file.file_id && item.second == part->part;
    });
    // With the queue full the part is simply left out; the read that needs it fetches it then.
    if (!wanted && ahead_.size() < kMaxAhead) ahead_.emplace_back(copy, part->part);
  }
  ahead_wanted_.notify_one();
}

void DiskReader::RunAhead() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    ahead_wanted_.wait(guard, [this] { return stopping_ || !ahead_.empty(); });
    if (stopping_) return;
    // Copies, not references: they must outlive pop_front, and the shared pointer keeps the file
    // alive while the lock is released.
    const auto [file, number] = ahead_.front();
    ahead_.pop_front();
    // OpenPart takes the same mutex in TakeSession, so calling it with the lock held would
    // deadlock.
    guard.unlock();
    std::string reason;
    // Only the cache entry is wanted, so the descriptor is closed at once and the reason dropped.
    // Indexing by `number - 1` relies on Open having checked that the parts lie in order from 1.
    FileDescriptor fetched(OpenPart(*file, file->parts[static_cast<size_t>(number) - 1], reason));
    guard.lock();
  }
}

int DiskReader::Open(const std::string& path, OpenFile& file) {
  file = OpenFile{};
  file.path = path;
  if (!disk_.core().GetFileParts(path, file.parts)) return disk_.ItemExists(path) ? -EIO : -ENOENT;
  const FileInfo& first = file.parts.front();
  file.file_id = first.file_id;
  file.size = first.total_size;
  file.content = first.md5 + ":" + std::to_string(first.total_size);
  // Whole means that the count is right, the numbers run 1, 2, 3 without a gap, and the parts
  // agree on the file's digest and size. A file of three parts with only 1 and 3 listed fails on
  // the count already.
  bool whole = static_cast<int>(file.parts.size()) == first.total_part;
  for (size_t i = 0; i < file.parts.size() && whole; ++i) {
    const FileInfo& part = file.parts[i];
    // A part still uploading is read from the copy it is sent from.
    whole = part.part == static_cast<int>(i) + 1 && part.total_part == first.total_part &&
            part.md5 == first.md5 && part.total_size == first.total_size &&
            (!part.uid.empty() || !part.local_path.empty()) && RemoteInput::IsSafePart(part);
  }
  if (whole) return 0;
  VLOG(LOG_ERROR, "read of %s: the file is not stored whole yet", path.c_str());
  return -EIO;
}

// One part's path is enough, because the local copy holds the whole file and not just that part,
// as the offsets in Read show.
std::string DiskReader::WaitingCopy(const std::string& path) {
  std::vector<FileInfo> parts;
  if (!disk_.core().GetFileParts(path, parts)) return "";
  for (const FileInfo& part : parts)
    if (part.uid.empty() && !part.local_path.empty()) return part.local_path;
  return "";
}

const FileInfo* DiskReader::PartAt(const OpenFile& file, int64_t offset) {
  for (const FileInfo& part : file.parts) {
    const int64_t start = RemoteInput::PartOffset(part);
    // The end is exclusive: with 100-byte parts, offset 99 lies in the first and offset 100 in the
    // second.
    if (offset >= start && offset < start + part.size) return &part;
  }
  return nullptr;
}

long long DiskReader::Read(const OpenFile& file, char* buffer, size_t size, int64_t offset) {
  long long done = 0;
  OpenFile again;  // the file read anew once a part's local copy went (its upload ended)
  const OpenFile* reading = &file;
  while (done < static_cast<long long>(size) && offset + done < reading->size) {
    const FileInfo* part = PartAt(*reading, offset + done);
    std::string reason;
    const bool local = part != nullptr && part->uid.empty();
    FileDescriptor in(part == nullptr ? -1
                      : local         ? open(part->local_path.c_str(), O_RDONLY | O_CLOEXEC)
                                      : OpenPart(*reading, *part, reason));
    // The retry happens once at most, since `reading` no longer points at `file` afterwards. The
    // content must be the same, or the bytes already in the buffer and those to come would belong
    // to different versions.
    if (in.get() < 0 && local && reading == &file && Open(file.path, again) == 0 &&
        again.content == file.content) {
      reading = &again;
      continue;
    }
    if (in.get() < 0) {
      VLOG(LOG_ERROR, "read of %s at %lld failed: %s", file.path.c_str(),
           static_cast<long long>(offset + done),
           local ? "its copy waiting for upload went" : reason.c_str());
      // Bytes that earlier rounds put into the buffer are given up: the caller gets the error, not
      // a short count.
      return -EIO;
    }
    const int64_t start = RemoteInput::PartOffset(*part);
    const int64_t within = offset + done - start;
    // Stops at the end of the buffer or of the part, whichever comes first. Reading 100 bytes at
    // 150 from parts of 200 takes 50 here and 50 in the next round.
    const size_t wanted = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(size) - done, part->size - within));
    // A local copy is the whole file, a cached part starts at its own first byte. For offset 250
    // in a part that starts at 200, the position is 250 in the former and 50 in the latter.
    const ssize_t got = pread(in.get(), buffer + done, wanted, (local ? start : 0) + within);
    if (got != static_cast<ssize_t>(wanted)) {
      VLOG(LOG_ERROR, "read of %s: its part %d is short", file.path.c_str(), part->part);
      return -EIO;
    }
    done += got;
  }
  return done;
}

int DiskReader::OpenPart(const OpenFile& file, const FileInfo& part, std::string& reason) {
  // The content is in the key, so a file replaced by other bytes does not meet the entries of its
  // former parts.
  const PartCache::Key key{file.file_id, file.content, part.part};
  bool unchecked = false;
  const int fd = cache_.Open(
      key, [&](int to, std::string& why) { return Fetch(part, to, why, unchecked); }, reason);
  if (fd >= 0 || !unchecked) return fd;
  // Neither this installation nor the message knows the part's digest: the whole file tells.
  if (!CheckWhole(file, reason)) return -1;
  // CheckWhole has just cached the part, so this should find it. The filler only fails, because
  // fetching the part alone again would bring back bytes that cannot be checked.
  return cache_.Open(
      key,
      [](int, std::string& why) {
        why = "the part left the cache before it was read";
        return false;
      },
      reason);
}

bool DiskReader::FetchRaw(const FileInfo& part, int fd, std::string& named, std::string& reason) {
  std::unique_ptr<ImapClient> session = TakeSession();
  const PartFetch::Outcome outcome = disk_.core().FetchPartAlone(*session, part, fd, reason, named);
  // Given back after a failed fetch too: `sessions_left_` never rises again, so a session kept
  // here would be lost to later reads.
  GiveBack(std::move(session));
  return outcome == PartFetch::Outcome::kWritten;
}

bool DiskReader::Fetch(const FileInfo& part, int fd, std::string& reason, bool& unchecked) {
  std::string named;
  if (!FetchRaw(part, fd, named, reason)) return false;
  if (disk_.core().encrypted()) return true;  // its seal opened
  // The digests are tried in order: the file's own when it has one part, the one recorded here,
  // then the one the message names.
  std::string digest =
      part.total_part == 1 ? part.md5 : disk_.core().PartDigest(part.file_id, part.part);
  if (digest.empty()) digest = named;
  if (digest.empty()) {
    // Tells OpenPart that the bytes could not be judged, which leads to CheckWhole. A digest that
    // differs leaves the flag false and ends the read as an error.
    unchecked = true;
    reason = "the part carries no digest of its own";
    return false;
  }
  std::string md5;
  if (!DigestOf(fd, part.size, md5) || md5 != digest) {
    reason = "part " + std::to_string(part.part) + " of " + std::to_string(part.total_part) +
             " does not have the bytes its digest names";
    return false;
  }
  return true;
}

bool DiskReader::CheckWhole(const OpenFile& file, std::string& reason) {
  const std::string temp = disk_.home().TempDir();
  // All parts stay open until the digest is known, so the temporary folder needs room for the
  // whole file.
  std::vector<std::unique_ptr<FileDescriptor>> parts;
  Md5Digest whole;
  for (const FileInfo& part : file.parts) {
    std::string path = temp + "/mount-part-XXXXXX";
    parts.push_back(std::make_unique<FileDescriptor>(mkstemp(path.data())));
    if (parts.back()->get() < 0) {
      reason = std::string("no room to check the file: ") + strerror(errno);
      return false;
    }
    // Without its name the file lives only as long as its descriptor, so each return below frees
    // the space with no cleanup.
    unlink(path.c_str());
    std::string named;
    if (!FetchRaw(part, parts.back()->get(), named, reason)) return false;
    if (!Feed(parts.back()->get(), part.size, whole)) {
      reason = "a fetched part cannot be read back";
      return false;
    }
  }
  if (whole.Text() != file.parts.front().md5) {
    reason = "the file's parts do not have the bytes its digest names";
    return false;
  }
  // Nothing was cached before this point: a part counts only once the whole file has matched. One
  // part the cache cannot take fails the call.
  for (size_t i = 0; i < parts.size(); ++i) {
    const int from = parts[i]->get();
    FileDescriptor cached(cache_.Open(
        PartCache::Key{file.file_id, file.content, file.parts[i].part},
        [from](int fd, std::string& why) {
          if (CopyAll(from, fd)) return true;
          why = std::string("the cache cannot hold it: ") + strerror(errno);
          return false;
        },
        reason));
    if (cached.get() < 0) return false;
  }
  return true;
}

bool DiskReader::Feed(int fd, int64_t size, Md5Digest& digest) {
  std::vector<char> block(kBlock);
  for (off_t at = 0; at < size;) {
    const ssize_t got = pread(fd, block.data(), block.size(), at);
    // Reaching the end before `size` bytes is a failure, so a file cut short does not pass as
    // complete.
    if (got <= 0) return false;
    digest.Update(std::string_view(block.data(), static_cast<size_t>(got)));
    at += got;
  }
  return true;
}

bool DiskReader::DigestOf(int fd, int64_t size, std::string& md5) {
  Md5Digest digest;
  if (!Feed(fd, size, digest)) return false;
  md5 = digest.Text();
  return true;
}

std::unique_ptr<ImapClient> DiskReader::TakeSession() {
  std::unique_lock<std::mutex> guard(lock_);
  // `sessions_left_` counts the sessions that may still be made. With two allowed, the first two
  // callers make one each, and a third waits until GiveBack returns one; idle sessions are reused
  // before new ones are made.
  free_.wait(guard, [&] { return !idle_.empty() || sessions_left_ > 0; });
  if (!idle_.empty()) {
    std::unique_ptr<ImapClient> session = std::move(idle_.back());
    idle_.pop_back();
    return session;
  }
  --sessions_left_;
  auto session = std::make_unique<ImapClient>();
  session->connection().connect_timeout_ms = timeout_ms_;
  session->connection().io_timeout_ms = timeout_ms_;
  return session;
}

void DiskReader::GiveBack(std::unique_ptr<ImapClient> session) {
  std::lock_guard<std::mutex> guard(lock_);
  idle_.push_back(std::move(session));
  free_.notify_one();
}
