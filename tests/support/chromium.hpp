// Headless Chromium as the tests and benchmarks start it: loopback
// candidates without mDNS names, nothing fetched in the background, a fresh
// profile in the caller's folder, so that a page talks to 127.0.0.1 only.
// Sound plays from the browser's own process: a fresh browser would
// otherwise start its audio service process (about half a second of work)
// when a page first plays sound, in the middle of the session being timed.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace zelk::test {

inline constexpr const char* kChromium = "/usr/lib/chromium/chromium";

// Whether Chromium is installed where the tests look for it.
inline bool chromium_available() { return ::access(kChromium, X_OK) == 0; }

// The arguments of a headless Chromium whose profile lives in `dir`, without
// the page's address.
inline std::vector<std::string> chromium_arguments(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "profile");
  std::filesystem::create_directories(dir / "io");
  return {
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--allow-loopback-in-peer-connection",
      // One list: Chromium reads only the last --disable-features.
      "--disable-features=WebRtcHideLocalIpsWithMdns,AudioServiceOutOfProcess",
      "--autoplay-policy=no-user-gesture-required",
      "--user-data-dir=" + (dir / "profile").string()};
}

// Chromium's environment: its home in `dir`, nothing else of ours.
inline std::map<std::string, std::string> chromium_environment(const std::filesystem::path& dir) {
  return {{"HOME", dir.string()}, {"PATH", "/usr/bin:/bin"}};
}

// Opens `url` in a new headless Chromium whose profile and output live in `dir`.
inline std::unique_ptr<ChildProcess> start_chromium(const std::filesystem::path& dir, const std::string& url) {
  auto args = chromium_arguments(dir);
  args.push_back(url);
  return std::make_unique<ChildProcess>(kChromium, args, chromium_environment(dir), dir / "io");
}

}  // namespace zelk::test
