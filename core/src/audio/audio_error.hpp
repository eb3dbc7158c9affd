// What can end the sound of a session: a failed system call of the capture
// device, a frame of the wrong size or a failure of the Opus library, or a
// device mix format the capture cannot read.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

namespace zelk::audio {

// A failed call of the audio system, with the system's text for it.
struct SystemFailure {
  std::string message;
  friend bool operator==(const SystemFailure&, const SystemFailure&) = default;
};

// The encoder was handed another number of samples than one 20 ms frame.
struct FrameSize {
  std::size_t samples = 0;
  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// libopus reported an error; its text for the code.
struct OpusFailure {
  std::string message;
  friend bool operator==(const OpusFailure&, const OpusFailure&) = default;
};

// The device delivers samples that are neither 32-bit float nor 16-bit integers.
struct UnsupportedMixFormat {
  friend bool operator==(const UnsupportedMixFormat&, const UnsupportedMixFormat&) = default;
};

struct AudioError {
  std::variant<SystemFailure, FrameSize, OpusFailure, UnsupportedMixFormat> cause;

  std::string text() const;
  friend bool operator==(const AudioError&, const AudioError&) = default;
};

}  // namespace zelk::audio
