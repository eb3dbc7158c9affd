// The wall-clock limits of the tests' waits, sized from the work they wait for.
#pragma once

#include <chrono>

namespace zelk::test {

// The tests pass on a machine this many times slower than a quiet one: the
// machine that runs them may be busy with other builds and tests. Every
// wall-clock limit in the tests is the time its work takes on a quiet
// machine, times this.
inline constexpr int kSlowdown = 5;

// The limit of a wait for work that takes `quiet` on a quiet machine.
constexpr std::chrono::milliseconds allowing(std::chrono::milliseconds quiet) { return quiet * kSlowdown; }

// What most waits wait for: a message, a log line or a state handed between
// threads or processes, a task or a thread that ends. Milliseconds of work;
// up to seconds under the sanitizers with a cold start of what is involved.
inline constexpr std::chrono::milliseconds kHandOff = std::chrono::seconds(4);

// A program or a server started to where it answers: a child process of the
// built executable with its log or its window, Xvfb, PulseAudio, coturn.
inline constexpr std::chrono::milliseconds kProgramStart = std::chrono::seconds(6);

// A session through the real stacks: the engine, the test broker, a peer
// connection with its encoder and a viewer (a browser's start included), up
// to the first picture, sound or text that crosses it; also the encoder and
// capture threads winding down after it.
inline constexpr std::chrono::milliseconds kSessionStart = std::chrono::seconds(12);

}  // namespace zelk::test
