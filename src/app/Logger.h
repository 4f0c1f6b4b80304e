#pragma once

#include <mutex>
#include <string>
#include <vector>

enum LogLevel { LOG_ERROR = 0, LOG_WARNING = 1, LOG_INFO = 2, LOG_DEBUG = 3 };

// The process-wide diagnostic log. It stays off unless the environment variable VELQUOR_LOG
// names a level (0 to 3) when the logger is first used; then that level is the threshold and
// every line is appended to the log file at once.
class Logger {
 public:
  static Logger& Instance();

  void SetLogPath(const std::string& path);
  void SetLogLevel(int level);
  bool Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  bool enabled() const { return enabled_; }
  int threshold() const;
  std::string path() const;

  // Forms the line for a message at a level and a local time, as it would be written.
  static std::string FormatLine(int level, const std::string& message, const struct tm& when);

  static constexpr size_t kMessageBuffer = 2048;
  static constexpr size_t kMaxLine = 1023;
  static constexpr size_t kMaxPending = 1000;  // kept while the file cannot be opened

 private:
  Logger();
  void Append(const std::string& line);

  const bool enabled_;
  int threshold_ = 1;
  std::string path_;
  std::vector<std::string> lines_;
  mutable std::mutex lock_;
};

#define VLOG(level, ...) Logger::Instance().Log(level, __VA_ARGS__)
