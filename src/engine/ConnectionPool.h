#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mail/ImapClient.h"

struct EngineContext;

// The sessions an engine moves parts over, shared by its upload and download workers: at most
// `size` of them, each carrying one part at a time and kept logged in for the next one, so an
// account never sees more than `size` transfer connections (plus the download worker's own
// session for the scan and IDLE).
class ConnectionPool {
 public:
  explicit ConnectionPool(EngineContext& context);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Before the workers start: how many sessions, and the provider whose server needs the
  // whole-message header path.
  void Configure(int size, const std::string& provider_domain);
  int size() const { return static_cast<int>(slots_.size()); }

  // Runs `work(i, session)` for every i in [0, count) over up to `size` threads (the caller's
  // among them), each holding a session of the pool for one item at a time. Items are taken in
  // order; once `work` returns false no further item is started. Returns when all started items
  // are done. The session may be unconnected: `work` logs it in (EngineContext::EnsureMailbox).
  // The helper threads are the pool's own, kept from one call to the next: a step costs no
  // thread starts, and the upload and download workers' calls share them.
  void Run(size_t count, const std::function<bool(size_t, ImapClient&)>& work);

  // The items cut into the groups that `Run` serves one by one: `small` items share a group of
  // at most kBatchParts, spread so that every session gets some; any other item goes alone.
  // Several small parts then cost one command and one round trip.
  template <typename Item, typename Small>
  std::vector<std::vector<Item>> Batches(const std::vector<Item>& items, Small small) const {
    const size_t smalls = static_cast<size_t>(std::count_if(items.begin(), items.end(), small));
    const size_t sessions = std::max<size_t>(1, slots_.size());
    const size_t per = std::clamp<size_t>((smalls + sessions - 1) / sessions, 1, kBatchParts);
    std::vector<std::vector<Item>> batches;
    std::vector<Item> open;
    for (const Item& item : items) {
      if (!small(item)) {
        batches.push_back({item});
        continue;
      }
      open.push_back(item);
      if (open.size() == per) batches.push_back(std::move(open)), open.clear();
    }
    if (!open.empty()) batches.push_back(std::move(open));
    return batches;
  }
  // Parts up to this size share a command; at most this many a command.
  static constexpr int64_t kBatchPartBytes = 32 * 1024;
  static constexpr size_t kBatchParts = 32;

  // Logins of all sessions, for diagnostics and tests.
  unsigned logins() const;
  // Ends the waits for a session once the engine's run flag is cleared.
  void Wake();

  // Logs out the sessions nobody used for kIdleLimit, and idle ones past the number the server
  // allows: an installation with nothing to move holds one connection, not `size` + 1, against
  // the provider's limit.
  void CloseIdle();

  // How long a session may wait unused. Also, servers end idle sessions after 30 minutes, and a
  // part sent into a dead one would fail for nothing.
  static constexpr std::chrono::seconds kIdleLimit{60};
  static constexpr int kDefaultSize = 4;
  // Providers allow an account 10 to 20 sessions, shared with the user's other mail programs.
  static constexpr int kMaxSize = 8;

 private:
  struct Slot {
    std::unique_ptr<ImapClient> client;
    bool busy = false;
    int64_t last_used = 0;  // on the engine's steady clock
  };

  // A free session (a connected one first); nullptr once the engine stops.
  Slot* Acquire();
  void Release(Slot* slot);
  // A session nobody holds, a logged-in one first, within the number the server allows; lock
  // held.
  Slot* FreeSlot();
  // Lowers allowed_ after the server refused sessions for their number; lock held.
  void FollowRefusals();
  size_t OpenSessions() const;

  // One call of Run: its items, taken in order by its caller and the crew.
  struct Job {
    size_t count = 0;
    const std::function<bool(size_t, ImapClient&)>* work = nullptr;
    size_t next = 0;
    size_t active = 0;  // items taken and not yet done
    bool halted = false;
  };
  // The next item of `job`, counted active; false when none is left. crew_lock_ held.
  static bool Take(Job& job, size_t& item);
  // Runs a taken item on a session and counts it done.
  void Serve(Job& job, size_t item);
  // A helper thread: serves the items of whichever call has some, until the pool closes.
  void Crew();
  // Starts helpers until there are `wanted`; crew_lock_ held.
  void Hire(size_t wanted);

  EngineContext& context_;
  std::vector<Slot> slots_;
  mutable std::mutex lock_;
  size_t allowed_ = 1;          // sessions the server lets us have (all, until it refuses one)
  unsigned refusals_seen_ = 0;  // of EngineContext::sessions_refused
  std::condition_variable freed_;
  std::deque<uint64_t> waiting_;  // tickets of the threads waiting for a session, in order
  uint64_t tickets_ = 0;

  std::mutex crew_lock_;
  std::condition_variable work_;  // an item to take, or the pool closing
  std::condition_variable done_;  // an item done
  std::list<Job*> jobs_;
  std::vector<std::thread> crew_;
  bool closing_ = false;
};
