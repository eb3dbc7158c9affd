// Sets and removes environment variables for one test and puts every one of
// them back as it was when the test ends. Owned by the test's thread; tests
// that use it must not run environment readers on other threads meanwhile.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace zelk::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }

  void set(const std::string& name, const std::string& value) {
    remember(name);
    apply(name, value);
  }
  void unset(const std::string& name) {
    remember(name);
    apply(name, std::nullopt);
  }

 private:
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  static void apply(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
#endif
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace zelk::testing
