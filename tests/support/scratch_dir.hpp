// A scratch folder for one test that a death-test child finds again.
//
// A child of the "threadsafe" death-test style runs the test again from its
// start, so a freshly drawn name would differ from the parent's. The parent
// makes the folder and passes its name on in the environment; the child takes
// it from there and leaves the clean-up to the parent.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/files.hpp"

namespace zelk::test {

// Owned by one test; only the parent's instance owns the folder.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view tag) : variable_(fmt::format("ZELK_TEST_SCRATCH_{}", tag)) {
    if (const char* inherited = std::getenv(variable_.c_str())) {
      path_ = inherited;
      return;
    }
    owned_.emplace();
    path_ = owned_->path();
    set_variable(variable_, path_.string().c_str());
  }
  ~ScratchDir() {
    if (owned_) set_variable(variable_, nullptr);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  // Sets the variable, or removes it for null.
  static void set_variable(const std::string& name, const char* value) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value != nullptr ? value : "");
#else
    if (value != nullptr) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
#endif
  }

  std::string variable_;
  std::optional<TempDir> owned_;  // removed with the parent's instance
  std::filesystem::path path_;
};

}  // namespace zelk::test
