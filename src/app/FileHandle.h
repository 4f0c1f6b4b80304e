#pragma once

#include <cstdio>
#include <string>

// Owns a FILE* and closes it when it goes.
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(const std::string& path, const char* mode) : file_(std::fopen(path.c_str(), mode)) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      Close();
      file_ = other.file_;
      other.file_ = nullptr;
    }
    return *this;
  }
  ~FileHandle() { Close(); }

  explicit operator bool() const { return file_ != nullptr; }
  FILE* get() const { return file_; }
  // Closes now; false when the close reports an error (data not written).
  bool Close() {
    if (file_ == nullptr) return true;
    bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    return ok;
  }
  bool Write(const void* data, size_t size) {
    return size == 0 || std::fwrite(data, 1, size, file_) == size;
  }
  bool Write(const std::string& bytes) { return Write(bytes.data(), bytes.size()); }

 private:
  FILE* file_ = nullptr;
};
