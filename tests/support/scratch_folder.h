#pragma once
// A folder of a test's own under the temporary directory, removed with all it holds when the
// object goes: also when a failed assertion ends the test early.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace paydemo::testing {

class ScratchFolder {
 public:
  // `prefix` starts the folder's name; path() is "" when no folder could be made.
  explicit ScratchFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;  // a test that removed the folder itself leaves nothing to do
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace paydemo::testing
