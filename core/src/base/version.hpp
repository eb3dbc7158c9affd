#pragma once
#include <string_view>
namespace zelk {
// The version heading every crash report, shown in the window and sent to the broker.
inline constexpr std::string_view kVersion = "0.2.10";
}  // namespace zelk
