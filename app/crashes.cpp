#include "crashes.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/version.hpp"
#include "system/env.hpp"
#include "system/plain_file.hpp"
#include "system/win.hpp"

namespace zelk::crashes {
namespace {

// A bound on the same-second suffixes, so that a folder that always reports
// "exists" cannot hold the hook forever.
constexpr int kMaxFilesPerSecond = 1000;

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
}

void write_stderr(std::string_view text) noexcept {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::int64_t unix_seconds(std::chrono::system_clock::time_point when) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  return std::max<std::int64_t>(seconds, 0);
}

std::string mask_profile(std::string_view text, std::string_view profile) {
  std::string out(text);
  if (profile.empty()) return out;
  replace_all(out, profile, "~");
  std::string forward(profile);
  std::replace(forward.begin(), forward.end(), '\\', '/');
  replace_all(out, forward, "~");
  return out;
}

std::string crash_message(const PanicInfo& info, std::optional<std::string_view> profile) {
  return mask_profile(panic_message(info), profile.value_or(std::string_view()));
}

std::string crash_text(std::string_view role, std::string_view os, std::int64_t seconds, std::string_view message) {
  return fmt::format("zelk-remote {} {}\nwindows {}\n{}\n{}", kVersion, role, os, seconds, message);
}

std::optional<std::filesystem::path> write_crash_file(const std::filesystem::path& folder, std::string_view role,
                                                      std::int64_t seconds, std::string_view text) noexcept {
  try {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    for (int n = 1; n <= kMaxFilesPerSecond; ++n) {
      const std::string name =
          n == 1 ? fmt::format("{}-{}.txt", seconds, role) : fmt::format("{}-{}-{}.txt", seconds, role, n);
      std::filesystem::path path = folder / name;
      auto file = system::plain_file::create_new(path);
      if (!file) {
        if (system::plain_file::already_exists(file.error())) continue;
        return std::nullopt;
      }
      if (!file->write_all(text)) return std::nullopt;
      return path;
    }
  } catch (...) {
    // Out of memory or a path the library refuses: no file, as for any failure.
  }
  return std::nullopt;
}

void panic_hook(const CrashHookState& state, const PanicInfo& info) noexcept {
  try {
    const std::string os = system::win::os_description();
    const std::int64_t seconds = unix_seconds(std::chrono::system_clock::now());
    const std::optional<std::string> profile = system::env::var(kProfileVariable);
    const std::string message =
        crash_message(info, profile ? std::optional<std::string_view>(*profile) : std::nullopt);
    const std::string text = crash_text(state.role_word, os, seconds, message);
    // The clock is read again for the name: at a second boundary the name may
    // be one second later than the text's time.
    write_crash_file(state.crash_folder, state.role_word, unix_seconds(std::chrono::system_clock::now()), text);
    write_stderr(text + "\n");
  } catch (...) {
    // The hook must never fail the panic it reports.
  }
}

void install_panic_hook(CrashHookState state) {
  set_panic_hook([state = std::move(state)](const PanicInfo& info) { panic_hook(state, info); });
}

}  // namespace zelk::crashes
