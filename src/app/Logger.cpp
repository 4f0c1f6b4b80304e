/*
 * Writes diagnostic lines to a file that is opened and closed again for each line. Log formats the
 * message and filters it by level, and Append queues the line and writes out the whole queue. The
 * mutex guards the path, the threshold and the queue, while the on/off switch is fixed at
 * construction and read without it.
 */
#include "app/Logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/Paths.h"

namespace {

const char* LevelName(int level) {
  static const char* const kNames[] = {"LOG_ERROR", "LOG_WARNING", "LOG_INFO", "LOG_DEBUG"};
  return level >= 0 && level <= 3 ? kNames[level] : "LOG_UNKNOWN";
}

// VELQUOR_LOG is the only switch: a single digit 0..3, anything else leaves the log off.
int LevelFromEnvironment() {
  const char* value = std::getenv("VELQUOR_LOG");
  // The first character is tested before the second, so an empty value is rejected without reading
  // past its end; "12" fails on its second character.
  if (value == nullptr || value[0] < '0' || value[0] > '3' || value[1] != '\0') return -1;
  return value[0] - '0';
}

}  // namespace

Logger::Logger() : enabled_(LevelFromEnvironment() >= 0) {
  if (enabled_) threshold_ = LevelFromEnvironment();
  path_ = ProgramDir() + "/log.txt";
}

Logger& Logger::Instance() {
  static Logger* instance = new Logger();  // never destroyed: workers may log during exit
  return *instance;
}

void Logger::SetLogPath(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  path_ = path;
}

// Changes only the threshold: a logger that started disabled stays silent whatever level is set
// here.
void Logger::SetLogLevel(int level) {
  std::lock_guard<std::mutex> guard(lock_);
  threshold_ = level;
}

int Logger::threshold() const {
  std::lock_guard<std::mutex> guard(lock_);
  return threshold_;
}

std::string Logger::path() const {
  std::lock_guard<std::mutex> guard(lock_);
  return path_;
}

bool Logger::Log(int level, const char* format, ...) {
  if (!enabled_) return true;
  char message[kMessageBuffer];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // threshold() takes and releases the lock before Append takes it again; holding it across both
  // would deadlock, as the mutex is not recursive.
  if (level > threshold()) return true;
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  Append(FormatLine(level, message, local));
  return true;
}

std::string Logger::FormatLine(int level, const std::string& message, const struct tm& when) {
  char line[kMaxLine + 1];
  snprintf(line, sizeof line, "[%d-%d-%d %d:%d:%d] %s %s", when.tm_year + 1900, when.tm_mon + 1,
           when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec, LevelName(level), message.c_str());
  return line;
}

void Logger::Append(const std::string& line) {
  std::lock_guard<std::mutex> guard(lock_);
  lines_.push_back(line);
  // One line is added per call, so removing the oldest one is enough to keep the limit.
  if (lines_.size() > kMaxPending) lines_.erase(lines_.begin());
  const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  FILE* file = fd < 0 ? nullptr : fdopen(fd, "a");
  // Once fdopen succeeds the stream owns the descriptor and fclose closes it; only when fdopen
  // fails must it be closed here.
  if (file == nullptr && fd >= 0) close(fd);
  if (file == nullptr) return;  // lines wait for the next call that can open the file
  for (const std::string& pending : lines_) fprintf(file, "%s\n", pending.c_str());
  fclose(file);
  lines_.clear();
}
