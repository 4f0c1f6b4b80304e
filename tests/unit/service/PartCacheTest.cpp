#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/FileDescriptor.h"
#include "app/FileHandle.h"
#include "service/PartCache.h"
#include "support/TempHome.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kContent = "0123456789abcdef0123456789abcdef:4096";

PartCache::Key Part(int part) { return PartCache::Key{7, kContent, part}; }

// A fill that writes `bytes`, counting its calls.
PartCache::Fill Writes(const std::string& bytes, int* calls = nullptr) {
  return [bytes, calls](int fd, std::string&) {
    if (calls != nullptr) ++*calls;
    return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  };
}

// What the descriptor reads from its start; closes it.
std::string ReadAll(int fd) {
  FileDescriptor in(fd);
  std::string bytes(8192, '\0');
  const ssize_t got = pread(in.get(), bytes.data(), bytes.size(), 0);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

size_t EntriesIn(const std::string& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class PartCacheTest : public ::testing::Test {
 protected:
  std::string Dir() const { return home_.Path("cache"); }
  TempHome home_;
};

// The cache holds at most its bytes: the part read longest ago leaves first, and what it
// holds is read without a fill, also by the next run.
TEST_F(PartCacheTest, TheLeastRecentlyReadPartLeavesFirst) {
  const std::string kilobyte(1024, 'k');
  std::string reason;
  {
    PartCache cache(Dir(), 3 * 1024);
    for (int part : {1, 2, 3}) ReadAll(cache.Open(Part(part), Writes(kilobyte), reason));
    ReadAll(cache.Open(Part(1), Writes("never"), reason));  // read again: the most recent
    ReadAll(cache.Open(Part(4), Writes(kilobyte), reason));
    EXPECT_FALSE(cache.Has(Part(2)));
    for (int part : {1, 3, 4}) EXPECT_TRUE(cache.Has(Part(part))) << part;
    EXPECT_EQ(cache.bytes(), 3 * 1024);
    EXPECT_EQ(cache.fills(), 4u);
    EXPECT_EQ(EntriesIn(Dir()), 3u);
  }
  // A fill the last run left midway is gone; its whole parts count.
  FileHandle(Dir() + "/filling-9", "wb").Write("half");
  PartCache again(Dir(), 3 * 1024);
  EXPECT_EQ(again.bytes(), 3 * 1024);
  EXPECT_EQ(ReadAll(again.Open(Part(3), Writes("never"), reason)), kilobyte);
  EXPECT_EQ(again.fills(), 0u);
  EXPECT_EQ(EntriesIn(Dir()), 3u);
}

// A part larger than the whole cache still reads, through the descriptor it was opened with.
TEST_F(PartCacheTest, APartLargerThanTheCacheStillReads) {
  PartCache cache(Dir(), 100);
  std::string reason;
  EXPECT_EQ(ReadAll(cache.Open(Part(1), Writes(std::string(4096, 'b')), reason)),
            std::string(4096, 'b'));
  EXPECT_EQ(cache.bytes(), 0);
  EXPECT_EQ(EntriesIn(Dir()), 0u);
}

// A failed fill caches nothing and says why; the next reader fills again. An entry removed
// from outside is filled again too.
TEST_F(PartCacheTest, AFailedOrRemovedPartIsFilledAgain) {
  PartCache cache(Dir(), 1 << 20);
  std::string reason;
  const PartCache::Fill fails = [](int, std::string& why) {
    why = "the part did not check out";
    return false;
  };
  EXPECT_EQ(cache.Open(Part(1), fails, reason), -1);
  EXPECT_EQ(reason, "the part did not check out");
  EXPECT_FALSE(cache.Has(Part(1)));
  EXPECT_EQ(EntriesIn(Dir()), 0u);
  int calls = 0;
  EXPECT_EQ(ReadAll(cache.Open(Part(1), Writes("good", &calls), reason)), "good");
  for (const auto& item : fs::directory_iterator(Dir())) fs::remove(item.path());
  EXPECT_EQ(ReadAll(cache.Open(Part(1), Writes("good", &calls), reason)), "good");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cache.bytes(), 4);
}

// Readers that ask for one part while it is being fetched wait for that fetch: one fill.
TEST_F(PartCacheTest, ReadersOfOnePartWaitForOneFill) {
  PartCache cache(Dir(), 1 << 20);
  std::mutex lock;
  std::condition_variable changed;
  bool filling = false, release = false;
  int calls = 0;
  const PartCache::Fill slow = [&](int fd, std::string&) {
    std::unique_lock<std::mutex> guard(lock);
    ++calls;
    filling = true;
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
    return write(fd, "once", 4) == 4;
  };
  std::vector<std::string> read(4);
  std::vector<std::thread> readers;
  readers.emplace_back([&] {
    std::string reason;
    read[0] = ReadAll(cache.Open(Part(1), slow, reason));
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return filling; });
  }
  for (size_t i = 1; i < read.size(); ++i)
    readers.emplace_back([&, i] {
      std::string reason;
      read[i] = ReadAll(cache.Open(Part(1), slow, reason));
    });
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  changed.notify_all();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cache.fills(), 1u);
  for (const std::string& bytes : read) EXPECT_EQ(bytes, "once");
}

}  // namespace
