// A scratch folder for one test that a death-test child finds again.
//
// A child of the "threadsafe" death-test style runs the test again from its
// start, so a freshly drawn name would differ from the parent's. The parent
// draws the name and passes it on in the environment; the child takes it from
// there and leaves the clean-up to the parent.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelk::testing_support {

class ScratchDir {
 public:
  explicit ScratchDir(std::string_view tag) : variable_(fmt::format("ZELK_TEST_SCRATCH_{}", tag)) {
    if (const char* inherited = std::getenv(variable_.c_str())) {
      path_ = inherited;
      owner_ = false;
      return;
    }
    path_ = std::filesystem::path(testing::TempDir()) / fmt::format("zelk-{}-{:x}", tag, std::random_device{}());
    std::filesystem::create_directories(path_);
    ::setenv(variable_.c_str(), path_.c_str(), 1);
  }
  ~ScratchDir() {
    if (!owner_) return;
    ::unsetenv(variable_.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::string variable_;
  std::filesystem::path path_;
  bool owner_ = true;
};

}  // namespace zelk::testing_support
