#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/Logger.h"
#include "support/TempHome.h"
#include "support/TestLog.h"

const std::string& TestLogPath() {
  static const std::string path = "/tmp/velquor-test-" + std::to_string(getpid()) + ".log";
  return path;
}

std::string TestLogText() { return ReadWholeFile(TestLogPath()); }

// The log is switched on before anything uses it, so that the texts it receives can be checked.
int main(int argc, char** argv) {
  // A test that writes to a program that ended first (one that refused its arguments before
  // reading its input) sees the write fail, and is not ended by the signal.
  signal(SIGPIPE, SIG_IGN);
  // Nothing a test does may reach the user's own folders (the password key among them).
  TempHome process_home;
  setenv("VELQUOR_LOG", "3", 1);
  Logger::Instance().SetLogPath(TestLogPath());
  ::testing::InitGoogleTest(&argc, argv);
  // --encrypted: the same tests with every installation on an encrypted disk; --changes: with
  // every installation publishing change messages, and a whole table every few of them.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--encrypted") setenv("VELQUOR_TEST_ENCRYPTED", "1", 1);
    if (std::string(argv[i]) == "--changes") setenv("VELQUOR_TEST_CHANGES", "1", 1);
  }
  int result = RUN_ALL_TESTS();
  if (result != 0) {
    // The end of the log tells what the program did before the failure.
    std::string log = TestLogText();
    size_t start = log.size() > 16000 ? log.find('\n', log.size() - 16000) + 1 : 0;
    fprintf(stderr, "--- end of the log ---\n%s", log.c_str() + start);
  }
  unlink(TestLogPath().c_str());
  return result;
}
