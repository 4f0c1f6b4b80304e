#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>

// Parts of stored files kept on the local disk for reading, at most `max_bytes` of them: the
// least recently read leave first. An entry is put in only whole and checked (written beside,
// then renamed), so a run that ended midway leaves no part that reads as cached. Several
// readers asking for one part wait for one fetch.
class PartCache {
 public:
  // Which part: the file's id, its bytes' digest ("md5:size" of the whole file) and the part.
  struct Key {
    int file_id = 0;
    std::string content;
    int part = 0;
    auto operator<=>(const Key&) const = default;
  };
  // Writes the part into the open file `fd` from offset 0; false (with `reason`) when it could
  // not be fetched or did not check out.
  using Fill = std::function<bool(int fd, std::string& reason)>;

  // `dir` is made (mode 0700) when missing; what an earlier run cached there counts again.
  PartCache(const std::string& dir, int64_t max_bytes);
  PartCache(const PartCache&) = delete;
  PartCache& operator=(const PartCache&) = delete;

  // Opens the cached part for reading (a descriptor the caller closes), filling it first when
  // it is not cached: -1 with `reason` when that failed. A part unlinked by a later eviction
  // stays readable through the descriptor.
  int Open(const Key& key, const Fill& fill, std::string& reason);
  bool Has(const Key& key) const;
  int64_t bytes() const;
  // Parts filled since the cache was made (tests and benchmarks count fetches).
  uint64_t fills() const;

 private:
  struct Entry {
    int64_t size = 0;
    std::list<Key>::iterator used;  // its place in used_, most recent first
  };
  std::string PathOf(const Key& key) const;
  static bool Parse(const std::string& name, Key& key);
  void Load();
  // Lock held: the entry becomes the most recently used.
  void Touch(Entry& entry);
  void Add(const Key& key, int64_t size);
  void Evict();

  std::string dir_;
  int64_t max_bytes_;
  mutable std::mutex lock_;
  std::condition_variable filled_;
  std::map<Key, Entry> entries_;
  std::list<Key> used_;
  std::set<Key> filling_;
  int64_t bytes_ = 0;
  uint64_t fills_ = 0;
  uint64_t temp_ = 0;
};
