#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/LocalName.h"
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

// --daemon: the command ends once the mount is up (0), or when the background run ended without
// it (1, that run having said why on the same standard error); the run goes on detached.
class Background {
 public:
  Background() = default;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    if (word_ >= 0) close(word_);
  }

  // True in the process that goes on; false in the one that ends now, `code` its exit code.
  bool Fork(int& code) {
    int ends[2];
    const pid_t child = pipe(ends) == 0 ? fork() : -1;
    if (child < 0) {
      fprintf(stderr, "velquor-cli: cannot go on in the background: %s\n", strerror(errno));
      code = 1;
      return false;
    }
    if (child > 0) {
      close(ends[1]);
      char word = 0;
      code = read(ends[0], &word, 1) == 1 && word == '0' ? 0 : 1;
      close(ends[0]);
      return false;
    }
    close(ends[0]);
    word_ = ends[1];
    setsid();
    return true;
  }
  // The mount is up: the starting command ends with 0, and this run lets go of its terminal.
  void Up() {
    if (word_ < 0) return;
    const int null = open("/dev/null", O_RDWR);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, fd);
    if (null > STDERR_FILENO) close(null);
    if (write(word_, "0", 1) != 1) fprintf(stderr, "velquor-cli: the start was not told\n");
    close(word_);
    word_ = -1;
  }

 private:
  int word_ = -1;  // the pipe to the starting command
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
  Background background;
  int code = 0;
  if (args_.Has("--daemon") && !background.Fork(code)) return code;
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
  fprintf(stderr, "velquor-cli: the disk of %s is at %s%s; %s ends it\n", account_.user.c_str(),
          options.mountpoint.c_str(), options.read_only ? " (read-only)" : "",
          args_.Has("--daemon") ? "fusermount3 -u" : "Ctrl-C");
  background.Up();
  int served = 0;
  {
    Tending tending(disks);
    served = mount.Serve(true);
  }
  if (served != 0) return Fail("the mount at " + options.mountpoint + " ended with an error");
  for (const std::string& path : mount.not_handed())
    fprintf(stderr,
            "velquor-cli: %s is not queued for upload: the disk refused it; it waits and the next "
            "mount queues it\n",
            LocalName::PathToLocal(path).c_str());
  return mount.not_handed().empty() ? 0 : 1;
}
