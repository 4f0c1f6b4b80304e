#pragma once

#include <string>

// The one error object of the program: a failed catalog statement. Every catalog operation
// catches it and turns it into its result.
class DbError {
 public:
  static constexpr int kOwnLayer = 1000;  // errors found by the store's own layer

  DbError(int code, const std::string& detail);

  int code() const { return code_; }
  // "%s[%d]: %s" of the code's name, the code and the detail.
  const std::string& message() const { return message_; }
  const char* msg() const { return message_.c_str(); }

  static const char* CodeName(int code);

 private:
  int code_;
  std::string message_;
};
