#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/ProgramHome.h"
#include "cli/CliApp.h"
#include "mount/MountFs.h"
#include "service/Disk.h"

namespace {

// Keeps the disks of the process tended (a followed process that ends hands its workers over)
// while the mount serves.
class Tending {
 public:
  explicit Tending(::Disk& disks) : thread_([this, &disks] { Run(disks); }) {}
  ~Tending() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    woken_.notify_all();
    thread_.join();
  }

 private:
  void Run(::Disk& disks) {
    std::unique_lock<std::mutex> guard(lock_);
    while (!woken_.wait_for(guard, std::chrono::seconds(1), [this] { return stop_; })) {
      guard.unlock();
      disks.Tend();
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable woken_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

int CliApp::Mount() {
  if (args_.args.size() != 1) return Usage("mount takes one MOUNTPOINT");
  MountFs::Options options;
  std::error_code error;
  // Absolute: the background run leaves the folder it started in.
  options.mountpoint = std::filesystem::absolute(args_.args.front(), error).string();
  options.read_only = args_.Has("--read-only");
  long cache_mb = 1024;
  if (!args_.Number("--cache-max", 16, 1L << 24, cache_mb)) return Usage(args_.error);
  options.cache_max = static_cast<int64_t>(cache_mb) << 20;
  long timeout = 30;
  if (!args_.Number("--timeout", 1, 3600, timeout)) return Usage(args_.error);
  options.timeout_ms = static_cast<int>(timeout * 1000);
  if (!std::filesystem::is_directory(options.mountpoint, error))
    return Fail("not a folder: " + options.mountpoint);
  if (!PickAccount()) return 1;
  // Before any thread starts: a fork keeps only the thread that made it.
  if (args_.Has("--daemon") && daemon(0, 0) != 0) return Fail("cannot go on in the background");
  const ProgramHome home = ProgramHome::Current();
  ::Disk disks(&notifier_, home, nullptr);
  bool busy = false;
  const ::Disk::Handle disk = disks.Engine(account_, &busy);
  if (disk == nullptr) return Fail("the account " + account_.user + " cannot be opened");
  mkdir((home.data_root + "/cache").c_str(), 0700);
  options.cache_dir = home.data_root + "/cache/" + std::to_string(account_.id);
  MountFs mount(*disk, options);
  std::string why;
  if (!mount.Mount(why)) return Fail(why);
  fprintf(stderr, "velquor-cli: the disk of %s is at %s%s; Ctrl-C ends it\n", account_.user.c_str(),
          options.mountpoint.c_str(), options.read_only ? " (read-only)" : "");
  int served = 0;
  {
    Tending tending(disks);
    served = mount.Serve(true);
  }
  if (served != 0) return Fail("the mount at " + options.mountpoint + " ended with an error");
  return 0;
}
