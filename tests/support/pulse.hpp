// A private PulseAudio daemon for one test, with one null sink as its
// default playback device, and a player that plays sound into it.
//
// CI runs as root with no sound server: the daemon runs in the foreground
// as a per-user instance (root only gets a warning for that), with its own
// runtime, state and home folders in a scratch folder, no default script,
// no idle exit and no autospawn, and is reached through PULSE_SERVER, which
// the test process points at it while the server lives.
#pragma once

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process.hpp"
#include "system/scoped_env.hpp"

namespace zelk::test {

// A sine tone at half the full scale, as interleaved stereo float samples.
inline std::vector<float> tone(double hz, std::uint32_t rate, double seconds) {
  const auto frames = static_cast<std::size_t>(rate * seconds);
  std::vector<float> s(frames * 2);
  for (std::size_t i = 0; i < frames; ++i)
    s[2 * i] = s[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / rate));
  return s;
}

// Owned by one test.
class PulseServer {
 public:
  // `format` is a PulseAudio sample format name ("float32le", "s16le",
  // "s24le", ...).
  PulseServer(std::string format, std::uint32_t rate, std::uint16_t channels = 2)
      : format_(std::move(format)), rate_(rate), channels_(channels) {
    const auto runtime = dir_.path() / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    socket_ = runtime / "native";
    const std::map<std::string, std::string> env = {
        {"HOME", dir_.path().string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
        {"PATH", "/usr/bin:/bin"},
    };
    daemon_ = std::make_unique<ChildProcess>(
        "/usr/bin/pulseaudio",
        std::vector<std::string>{
            "--daemonize=no", "--system=false", "-n", "--exit-idle-time=-1", "--disallow-exit",
            "--disallow-module-loading", "--use-pid-file=false", "--disable-shm=true", "--log-target=stderr",
            fmt::format("--load=module-null-sink sink_name=zelk_test format={} rate={} channels={}", format_, rate_,
                        channels_),
            fmt::format("--load=module-native-protocol-unix socket={} auth-anonymous=1", socket_.string()),
        },
        env, dir_.path());
    ready_ = eventually([&] { return std::filesystem::exists(socket_); }, allowing(kProgramStart));
    env_.set("PULSE_SERVER", server());
  }

  bool ready() const { return ready_; }
  std::string server() const { return "unix:" + socket_.string(); }
  std::string log() const { return daemon_->stderr_text(); }

  // Plays interleaved float samples (`rate` frames per second, `channels`
  // per frame) into the sink and returns once the server has taken them.
  bool play(std::span<const float> samples, std::uint32_t rate, std::uint8_t channels = 2) const {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, channels};
    int err = 0;
    pa_simple* s = pa_simple_new(server().c_str(), "zelk-test", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                                 nullptr, &err);
    if (s == nullptr) {
      ADD_FAILURE() << "no playback: " << pa_strerror(err);
      return false;
    }
    const bool ok = pa_simple_write(s, samples.data(), samples.size_bytes(), &err) == 0 &&
                    pa_simple_drain(s, &err) == 0;
    if (!ok) ADD_FAILURE() << "playback failed: " << pa_strerror(err);
    pa_simple_free(s);
    return ok;
  }

  // How many recording streams the server serves now (a loopback capture
  // records the sink's monitor); nothing when the server could not be asked.
  std::optional<std::size_t> recording_streams() const {
    TempDir io;
    ChildProcess pactl("/usr/bin/pactl", {"--server=" + server(), "list", "short", "source-outputs"},
                       {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path().string()}}, io.path());
    if (pactl.wait() != 0) return std::nullopt;
    const std::string listed = pactl.stdout_text();
    return static_cast<std::size_t>(std::count(listed.begin(), listed.end(), '\n'));
  }

 private:
  std::string format_;
  std::uint32_t rate_;
  std::uint16_t channels_;
  TempDir dir_;
  std::filesystem::path socket_;
  std::unique_ptr<ChildProcess> daemon_;
  bool ready_ = false;
  testing::ScopedEnv env_;
};

}  // namespace zelk::test
