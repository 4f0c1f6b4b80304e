#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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
  setenv("VELQUOR_LOG", "3", 1);
  Logger::Instance().SetLogPath(TestLogPath());
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  unlink(TestLogPath().c_str());
  return result;
}
