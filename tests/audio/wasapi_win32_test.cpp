// The WASAPI side under Wine, which has no loopback device to record: the
// thread ends at once with "audio capture stopped" and the system's text.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/wasapi.hpp"
#include "logging/log.hpp"

namespace zelk::audio::wasapi {
namespace {

TEST(Win32Loopback, WithoutADeviceTheThreadStopsWithAWarning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::vector<std::string> lines;
        log::install(std::make_shared<const log::Filter>(*log::Filter::parse("info")),
                     [](std::string_view l) { lines.emplace_back(l); });
        auto channel = runtime::unbounded_channel<AudioPacket>();
        auto stop = std::make_shared<std::atomic<bool>>(false);
        // A PC that does have a playback device but plays nothing delivers
        // no packet at all; the thread is stopped after a while then.
        std::thread timer([stop] {
          std::this_thread::sleep_for(std::chrono::seconds(5));
          stop->store(true);
        });
        run_loopback(LoopbackInputs{opus::OpusFrameEncoder{}, std::chrono::steady_clock::now(),
                                    std::make_shared<std::atomic<bool>>(true), stop, std::move(channel.first)});
        const bool had_device = stop->load();
        timer.join();
        for (const auto& l : lines) std::fputs(l.c_str(), stderr);
        if (had_device) std::exit(0);
        const bool ok = !lines.empty() &&
                        lines.back().find(" WARN zelk_remote_core::audio::wasapi: audio capture stopped error=") !=
                            std::string::npos;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelk::audio::wasapi
