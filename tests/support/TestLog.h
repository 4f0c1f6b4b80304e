#pragma once

#include <string>

// Test programs built with support/LogTestMain.cpp run with the log on at level 3, written to a
// private file, so that tests can check what reaches the log.
const std::string& TestLogPath();
std::string TestLogText();
