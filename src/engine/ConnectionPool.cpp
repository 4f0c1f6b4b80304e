#include "engine/ConnectionPool.h"

#include <algorithm>
#include <system_error>

#include "app/Logger.h"
#include "engine/EngineContext.h"
#include "service/TransferProgress.h"

ConnectionPool::ConnectionPool(EngineContext& context) : context_(context) { Configure(1, ""); }

void ConnectionPool::Configure(int size, const std::string& provider_domain) {
  std::lock_guard<std::mutex> guard(lock_);
  slots_.clear();
  slots_.resize(static_cast<size_t>(std::clamp(size, 1, kMaxSize)));
  allowed_ = slots_.size();
  refusals_seen_ = context_.sessions_refused;
  for (Slot& slot : slots_) {
    slot.client = std::make_unique<ImapClient>();
    slot.client->provider_domain = provider_domain;
    slot.client->connection().running = &context_.running;
    // Counted in the calling thread's slot: each transfer thread has its own.
    TransferProgress* progress = context_.progress;
    slot.client->on_uploaded = [progress](unsigned n) { progress->AddUploaded(n); };
    slot.client->on_downloaded = [progress](unsigned n) { progress->AddDownloaded(n); };
  }
}

// First come, first served: a worker that waits is not overtaken by the other worker's threads
// coming back for their next part, so uploads and downloads share the sessions.
ConnectionPool::Slot* ConnectionPool::Acquire() {
  std::unique_lock<std::mutex> guard(lock_);
  const uint64_t ticket = ++tickets_;
  waiting_.push_back(ticket);
  for (;;) {
    if (!context_.running) break;
    Slot* chosen = waiting_.front() == ticket ? FreeSlot() : nullptr;
    if (chosen != nullptr) {
      waiting_.pop_front();
      chosen->busy = true;
      if (chosen->client->IsConnected() &&
          context_.SteadyNow() - chosen->last_used > kIdleLimit.count() * 1000)
        chosen->client->Close();
      guard.unlock();
      freed_.notify_all();  // the next in line may find another free session
      return chosen;
    }
    freed_.wait(guard);  // a session freed, or the engine stopping (Wake)
  }
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  guard.unlock();
  freed_.notify_all();
  return nullptr;
}

// Every session the server refused for their number (the scan's too: the pool makes room for
// it) is one fewer the pool may hold, for the rest of the run.
void ConnectionPool::FollowRefusals() {
  const unsigned refused = context_.sessions_refused;
  if (refused == refusals_seen_) return;
  const size_t refusals = refused - refusals_seen_;
  allowed_ = allowed_ > refusals ? allowed_ - refusals : 1;
  refusals_seen_ = refused;
  VLOG(LOG_ERROR, "the server refused sessions for their number: %zu at most from now on",
       allowed_);
}

// Sessions in use count as open; the others are asked (no other thread touches them).
size_t ConnectionPool::OpenSessions() const {
  return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& slot) {
    return slot.busy || slot.client->IsConnected();
  }));
}

ConnectionPool::Slot* ConnectionPool::FreeSlot() {
  FollowRefusals();
  // Past the number of sessions the server allows, a thread waits for one in use.
  const auto busy =
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.busy; });
  if (static_cast<size_t>(busy) >= allowed_) return nullptr;
  Slot* chosen = nullptr;
  for (Slot& slot : slots_) {
    if (slot.busy) continue;
    if (chosen == nullptr || (slot.client->IsConnected() && !chosen->client->IsConnected()))
      chosen = &slot;
  }
  return chosen;
}

void ConnectionPool::Release(Slot* slot) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    slot->busy = false;
    slot->last_used = context_.SteadyNow();
    // More sessions open than the server allows: this one makes room.
    FollowRefusals();
    if (OpenSessions() > allowed_) slot->client->Close();
  }
  freed_.notify_all();
}

void ConnectionPool::Run(size_t count, const std::function<bool(size_t, ImapClient&)>& work) {
  Job job;
  job.count = count;
  job.work = &work;
  std::unique_lock<std::mutex> guard(crew_lock_);
  jobs_.push_back(&job);
  Hire(std::min(count, slots_.size()) - (count > 0 ? 1 : 0));
  work_.notify_all();
  size_t item = 0;
  while (Take(job, item)) {
    guard.unlock();
    Serve(job, item);
    guard.lock();
  }
  // A helper may still be on an item of this call: the call ends with its last item.
  done_.wait(guard, [&] { return job.active == 0; });
  jobs_.remove(&job);
}

bool ConnectionPool::Take(Job& job, size_t& item) {
  if (job.halted || job.next >= job.count) return false;
  item = job.next++;
  ++job.active;
  return true;
}

void ConnectionPool::Serve(Job& job, size_t item) {
  Slot* slot = Acquire();
  bool go_on = false;
  if (slot != nullptr) {
    go_on = (*job.work)(item, *slot->client);
    Release(slot);
  }
  {
    std::lock_guard<std::mutex> guard(crew_lock_);
    if (!go_on) job.halted = true;
    --job.active;
  }
  done_.notify_all();
}

void ConnectionPool::Crew() {
  std::unique_lock<std::mutex> guard(crew_lock_);
  for (;;) {
    Job* job = nullptr;
    size_t item = 0;
    work_.wait(guard, [&] {
      if (closing_) return true;
      for (Job* open : jobs_)
        if (Take(*open, item)) return (job = open) != nullptr;
      return false;
    });
    if (job == nullptr) return;  // closing
    guard.unlock();
    Serve(*job, item);
    guard.lock();
  }
}

void ConnectionPool::Hire(size_t wanted) {
  while (crew_.size() < wanted) {
    try {
      crew_.emplace_back([this] { Crew(); });
    } catch (const std::system_error&) {
      return;  // fewer threads, the same work
    }
  }
}

ConnectionPool::~ConnectionPool() {
  {
    std::lock_guard<std::mutex> guard(crew_lock_);
    closing_ = true;
  }
  work_.notify_all();
  for (std::thread& helper : crew_) helper.join();
}

void ConnectionPool::Wake() {
  // Under the lock: a thread that saw the run flag still set is already waiting.
  { std::lock_guard<std::mutex> guard(lock_); }
  freed_.notify_all();
}

void ConnectionPool::CloseIdle() {
  std::lock_guard<std::mutex> guard(lock_);
  const int64_t now = context_.SteadyNow();
  // Sessions past what the server allows go too: the scan's session, refused for their
  // number, must find room even while no part moves.
  FollowRefusals();
  size_t open = OpenSessions();
  for (Slot& slot : slots_) {
    if (slot.busy || !slot.client->IsConnected()) continue;
    if (now - slot.last_used > kIdleLimit.count() * 1000 || open > allowed_) {
      slot.client->Close();
      --open;
    }
  }
}

unsigned ConnectionPool::logins() const {
  std::lock_guard<std::mutex> guard(lock_);
  unsigned total = 0;
  for (const Slot& slot : slots_) total += slot.client->logins();
  return total;
}
