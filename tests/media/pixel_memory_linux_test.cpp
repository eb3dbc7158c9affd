// Picture memory on Linux: a picture-sized buffer asks for huge pages.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "media/frame.hpp"

namespace zelk::media {
namespace {

// The "THPeligible" value the kernel gives the mapping that holds `address`.
std::optional<int> huge_page_eligible(const void* address) {
  // The address as an integer so it can be compared with each mapping's start and end.
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long start = 0, end = 0;
    // Mapping headers begin with a hex range and have no colon before their first space. Attribute
    // lines such as "Size:" have one.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(':') > line.find(' ')) {
      // Each header decides whether the attribute lines after it describe the mapping holding the
      // address.
      inside = start <= at && at < end;
    } else if (inside && line.starts_with("THPeligible:")) {
      // 12 is the length of "THPeligible:".
      return std::stoi(line.substr(12));
    }
  }
  return std::nullopt;
}

bool huge_pages_offered() {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text;
  std::getline(mode, text);
  // The kernel brackets the selected mode. An empty read means the file was not there.
  return !text.empty() && text.find("[never]") == std::string::npos;
}

TEST(MediaPixelMemory, APictureSizedBufferIsEligibleForHugePages) {
  if (!huge_pages_offered()) GTEST_SKIP() << "the system offers no huge pages";
  PixelBuffer picture;
  picture.reset(std::size_t{1920} * 1080 * 4);
  // Writing every byte makes sure the pages are mapped before smaps is read.
  std::memset(picture.data(), 1, picture.size());
  EXPECT_EQ(huge_page_eligible(picture.data()), 1);
  // Checking the first and the last byte covers both ends of the buffer.
  EXPECT_EQ(huge_page_eligible(picture.data() + picture.size() - 1), 1);
}

}  // namespace
}  // namespace zelk::media
