#include "service/PartCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/FileDescriptor.h"
#include "engine/RemoteInput.h"

namespace {

constexpr const char* kTempPrefix = "filling-";

// "md5:size" with a hex digest and a decimal size: the only contents whose names are made.
bool SplitContent(const std::string& content, std::string& md5, long long& size) {
  const size_t colon = content.find(':');
  if (colon == std::string::npos) return false;
  md5 = content.substr(0, colon);
  const std::string digits = content.substr(colon + 1);
  if (!RemoteInput::IsDigestText(md5) || digits.empty() || digits.size() > 18 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  size = std::atoll(digits.c_str());
  return true;
}

}  // namespace

PartCache::PartCache(const std::string& dir, int64_t max_bytes) : dir_(dir), max_bytes_(max_bytes) {
  mkdir(dir_.c_str(), 0700);
  Load();
}

std::string PartCache::PathOf(const Key& key) const {
  std::string md5;
  long long size = 0;
  if (key.file_id < 1 || key.part < 1 || !SplitContent(key.content, md5, size)) return "";
  return dir_ + "/" + std::to_string(key.file_id) + "-" + md5 + "-" + std::to_string(size) + "-" +
         std::to_string(key.part);
}

bool PartCache::Parse(const std::string& name, Key& key) {
  int file_id = 0, part = 0;
  long long size = 0;
  char md5[33] = {};
  int end = 0;
  if (sscanf(name.c_str(), "%d-%32[0-9a-f]-%lld-%d%n", &file_id, md5, &size, &part, &end) != 4 ||
      static_cast<size_t>(end) != name.size())
    return false;
  key = Key{file_id, std::string(md5) + ":" + std::to_string(size), part};
  return true;
}

// Parts an earlier run left are counted in the order they were last read; its unfinished
// fills go.
void PartCache::Load() {
  DIR* dir = opendir(dir_.c_str());
  if (dir == nullptr) return;
  std::multimap<int64_t, std::pair<Key, int64_t>> by_use;
  while (const dirent* item = readdir(dir)) {
    const std::string name = item->d_name;
    const std::string path = dir_ + "/" + name;
    Key key;
    struct stat info {};
    if (name.rfind(kTempPrefix, 0) == 0) {
      unlink(path.c_str());
    } else if (Parse(name, key) && PathOf(key) == path && stat(path.c_str(), &info) == 0) {
      by_use.emplace(info.st_atime, std::make_pair(key, info.st_size));
    }
  }
  closedir(dir);
  for (const auto& [when, item] : by_use) Add(item.first, item.second);
  Evict();
}

void PartCache::Touch(Entry& entry) { used_.splice(used_.begin(), used_, entry.used); }

void PartCache::Add(const Key& key, int64_t size) {
  used_.push_front(key);
  entries_[key] = Entry{size, used_.begin()};
  bytes_ += size;
}

void PartCache::Evict() {
  while (bytes_ > max_bytes_ && !used_.empty()) {
    const Key oldest = used_.back();
    used_.pop_back();
    auto entry = entries_.find(oldest);
    bytes_ -= entry->second.size;
    entries_.erase(entry);
    unlink(PathOf(oldest).c_str());
  }
}

int PartCache::Open(const Key& key, const Fill& fill, std::string& reason) {
  const std::string path = PathOf(key);
  if (path.empty()) {
    reason = "the part's description cannot name a cache entry";
    return -1;
  }
  std::unique_lock<std::mutex> guard(lock_);
  filled_.wait(guard, [&] { return filling_.count(key) == 0; });
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      Touch(found->second);
      return fd;
    }
    // Removed from outside: filled again.
    bytes_ -= found->second.size;
    used_.erase(found->second.used);
    entries_.erase(found);
  }
  filling_.insert(key);
  const std::string temp = dir_ + "/" + kTempPrefix + std::to_string(++temp_);
  guard.unlock();
  bool filled = false;
  struct stat info {};
  {
    // The folder made again when someone removed it meanwhile.
    const int flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
    FileDescriptor out(open(temp.c_str(), flags, 0600));
    if (out.get() < 0 && errno == ENOENT && mkdir(dir_.c_str(), 0700) == 0)
      out.Reset(open(temp.c_str(), flags, 0600));
    if (out.get() < 0)
      reason = std::string("the cache cannot hold it: ") + strerror(errno);
    else
      filled = fill(out.get(), reason) && fstat(out.get(), &info) == 0 &&
               rename(temp.c_str(), path.c_str()) == 0;
  }
  if (!filled) unlink(temp.c_str());
  guard.lock();
  filling_.erase(key);
  filled_.notify_all();
  if (!filled) return -1;
  ++fills_;
  Add(key, info.st_size);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Evict();  // the part just read stays readable through `fd`
  if (fd < 0) reason = std::string("the cached part cannot be read: ") + strerror(errno);
  return fd;
}

bool PartCache::Has(const Key& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.count(key) != 0;
}

int64_t PartCache::bytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bytes_;
}

uint64_t PartCache::fills() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fills_;
}
