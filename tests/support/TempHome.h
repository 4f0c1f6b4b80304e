#pragma once

#include <string>
#include <vector>

#include "app/UserNotifier.h"

// A private program home for one test: a fresh temporary folder set as VELQUOR_HOME, HOME and
// the XDG folders, removed again afterwards.
class TempHome {
 public:
  TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome();

  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& relative) const { return dir_ + "/" + relative; }

 private:
  std::string dir_;
};

// Records what would have been shown in a message box.
class RecordingNotifier : public UserNotifier {
 public:
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  std::vector<std::string> messages;
};

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);
