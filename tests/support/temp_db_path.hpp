// A file path in the temporary folder for a test's own SQLite file, unique to the test, removed
// with SQLite's side files (-wal, -shm, -journal) on destruction.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

namespace velmora::testing {

class TempDbPath {
 public:
  TempDbPath() {
    std::random_device rd;
    path_ = (std::filesystem::temp_directory_path() /
             ("velmora_test_" + std::to_string(::getpid()) + "_" + std::to_string(rd()) + ".db"))
                .string();
  }
  ~TempDbPath() {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path_ + suffix, ec);
  }
  TempDbPath(const TempDbPath&) = delete;
  TempDbPath& operator=(const TempDbPath&) = delete;
  const std::string& str() const { return path_; }

 private:
  std::string path_;
};

}  // namespace velmora::testing
