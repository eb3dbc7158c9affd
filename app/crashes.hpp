// Crash capture: the panic hook that records a fatal error as a text file in
// the role's "crashes" folder and echoes it on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/panic.hpp"

namespace zelk::crashes {

inline constexpr std::string_view kCrashFolderName = "crashes";
inline constexpr std::string_view kProfileVariable = "USERPROFILE";

// Owned by the installed hook for the rest of the process's life; read-only,
// so panicking threads share it without a lock.
struct CrashHookState {
  std::filesystem::path crash_folder;  // "crashes" in the role's data folder
  std::string role_word;               // "win7", "agent" or "service"
};

// Whole seconds since 1970; 0 for an earlier time.
std::int64_t unix_seconds(std::chrono::system_clock::time_point when);

// Every occurrence of the profile path, then of the same path with forward
// slashes, replaced by "~". An empty profile masks nothing.
std::string mask_profile(std::string_view text, std::string_view profile);

// The panic message with the profile path masked (nothing masked when the
// profile is missing or empty).
std::string crash_message(const PanicInfo& info, std::optional<std::string_view> profile);

// "zelk-remote 0.2.10 {role}\nwindows {os}\n{seconds}\n{message}"
std::string crash_text(std::string_view role, std::string_view os, std::int64_t seconds, std::string_view message);

// Creates the folder with its parents (a failure is ignored) and writes the
// text to a new file "{seconds}-{role}.txt"; when that name is taken (a second
// crash within the same second) to "{seconds}-{role}-2.txt", "-3" and so on, so
// that no crash file replaces another. The path written, or nothing.
std::optional<std::filesystem::path> write_crash_file(const std::filesystem::path& folder, std::string_view role,
                                                      std::int64_t seconds, std::string_view text) noexcept;

// Builds the crash text, writes the crash file and echoes the text and a line
// feed on standard error. Runs on the panicking thread, takes no lock and
// swallows every failure.
void panic_hook(const CrashHookState& state, const PanicInfo& info) noexcept;

// Makes `panic_hook` with this state the process-wide panic hook.
void install_panic_hook(CrashHookState state);

}  // namespace zelk::crashes
