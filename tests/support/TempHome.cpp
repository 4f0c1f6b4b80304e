/*
 * Makes a fresh folder under the system's temporary directory, points the home and XDG variables
 * at it and deletes the tree with the object, beside two helpers that read and write whole files
 * as raw bytes.
 */
#include "support/TempHome.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velquor-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer.
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = made;
  setenv("VELQUOR_HOME", dir_.c_str(), 1);
  setenv("HOME", dir_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir_ + "/share").c_str(), 1);
}

TempHome::~TempHome() {
  // With an error_code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}
