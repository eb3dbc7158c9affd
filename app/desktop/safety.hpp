// The warning before unattended access is switched on, and its record
// "safety.json": when the user said they set it up for themselves, and until
// when it stays off after they said someone on a call asked for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zelk::desktop {

inline constexpr std::string_view kSafetyTarget = "zelk_remote_app::safety";
inline constexpr std::string_view kSafetyFileName = "safety.json";
inline constexpr std::uint64_t kCoolDownMs = 600'000;

inline constexpr std::string_view kWarningTitle = "Read before continuing";
inline constexpr std::string_view kWarningText =
    "Whoever connects with the unattended password can see this screen and control this computer.\n\n"
    "No bank, government office or company will ever ask you to install remote-access software or to read them a "
    "code from your screen.\n\n"
    "Is someone on a call telling you to set this up?\n\n"
    "Yes: someone told me to install this\n"
    "No: I am setting this up for myself";
inline constexpr std::string_view kHangUpTitle = "Hang up";
inline constexpr std::string_view kHangUpText =
    "That call is a scam, every single time. Hang up now, then uninstall this program.\n\n"
    "If you gave them a code or they connected already, restart this computer and call your bank on the number "
    "printed on your card.\n\n"
    "Unattended access stays off for the next ten minutes.";
inline constexpr std::string_view kReadWarningNote = "read the warning before switching on unattended access";

struct SafetyRecord {
  std::optional<std::uint64_t> acknowledged_ms;
  std::optional<std::uint64_t> cool_down_until_ms;
  friend bool operator==(const SafetyRecord&, const SafetyRecord&) = default;
};

// A valid record: an object (or a two-element array in member order) of
// non-negative integers or nulls; unknown members ignored, a repeated one
// invalid.
std::optional<SafetyRecord> parse_safety(std::string_view text);
// Pretty-printed, two spaces, no final line feed.
std::string safety_text(const SafetyRecord& record);
// A missing, unreadable or invalid file reads as the empty record.
SafetyRecord load_safety(const std::filesystem::path& path);
// Written in place; the folder is made when missing.
Result<void> store_safety(const std::filesystem::path& path, const SafetyRecord& record);

// Unix milliseconds, 0 before 1970.
std::uint64_t unix_ms(std::chrono::system_clock::time_point now);
// "unattended access can be switched on in {} min", or none when the cool-down is over.
std::optional<std::string> cool_down_note(const SafetyRecord& record, std::uint64_t now_ms, bool before_epoch);

}  // namespace zelk::desktop
