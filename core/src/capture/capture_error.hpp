// Why a monitor could not be listed, opened or captured.
#pragma once

#include <cstdint>
#include <string>

namespace zelk::capture {

// Codes of the duplication interface that the capturers act on (HRESULTs; the
// Linux side reports the same codes for the same situations).
inline constexpr std::uint32_t kNotFound = 0x887A0002;      // no adapter or output of that number
inline constexpr std::uint32_t kAccessLost = 0x887A0026;    // mode change or desktop switch
inline constexpr std::uint32_t kWaitTimeout = 0x887A0027;   // no new picture in time
inline constexpr std::uint32_t kAccessDenied = 0x80070005;  // duplication refused (secure desktop)

// A small closed set: the monitor cannot be captured as described, or a
// system call failed. Both texts can reach the user.
class CaptureError {
 public:
  enum class Kind { NotAttached, Os };

  // "monitor {name} is not attached to the desktop"
  static CaptureError not_attached(std::string name) { return {Kind::NotAttached, 0, std::move(name)}; }
  // The system's message for `code`, shown unchanged.
  static CaptureError os(std::uint32_t code, std::string message) { return {Kind::Os, code, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The system code of an Os error (0 for NotAttached).
  std::uint32_t code() const { return code_; }
  std::string text() const;

  friend bool operator==(const CaptureError&, const CaptureError&) = default;

 private:
  CaptureError(Kind kind, std::uint32_t code, std::string detail)
      : kind_(kind), code_(code), detail_(std::move(detail)) {}

  Kind kind_;
  std::uint32_t code_;
  std::string detail_;
};

}  // namespace zelk::capture
