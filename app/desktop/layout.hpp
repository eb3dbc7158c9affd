// The interface's layout units, fonts, colours and control builders: every
// place and size is written in logical pixels at 96 dots per inch and scaled
// to the screen when the control is made.
#pragma once

#include <cstdint>
#include <string_view>

#include "desktop/toolkit.hpp"

namespace zelk::desktop {

inline constexpr int kLogicalDpi = 96;

// value × dpi / 96, rounded to nearest with halves away from zero.
int scale(int value, int dpi);
Rect scale(Rect logical, int dpi);
// device × 96 / dpi, rounded the same way and clamped to 32 bits.
int unscale(long long device, int dpi);

inline constexpr Colour kLineColour{222, 220, 214};
inline constexpr Colour kFrameColour{28, 28, 26};

// The five fonts: the default one and the four named ones.
struct FontPlan {
  std::string_view family;
  int height = 0;  // logical
  int weight = 400;
};
inline constexpr FontPlan kDefaultFont{"Segoe UI", 17, 400};
inline constexpr FontPlan kHeadingFont{"Segoe UI", 19, 700};
inline constexpr FontPlan kSmallFont{"Segoe UI", 15, 400};
inline constexpr FontPlan kIdFont{"Consolas", 34, 700};
inline constexpr FontPlan kWordsFont{"Consolas", 22, 400};

struct UiFonts {
  FontId heading = 0;
  FontId small = 0;
  FontId id = 0;
  FontId words = 0;
};

Result<FontId> make_font(Toolkit& toolkit, const FontPlan& plan);
Result<FontId> make_words_font(Toolkit& toolkit);
// Makes the default font (and makes it the toolkit's default), then the four named ones.
Result<UiFonts> make_fonts(Toolkit& toolkit);

// The builders; positions and sizes logical. A label created with a line feed
// in its text is top-aligned for good, any other vertically centred.
Result<Control> label_at(Toolkit& toolkit, Control window, std::string_view text, FontId font, Rect logical);
Result<Control> heading_label(Toolkit& toolkit, Control window, FontId font, std::string_view text, int y);
Result<Control> text_label(Toolkit& toolkit, Control window, std::string_view text, FontId font, int y, int width,
                           int height);
Result<Control> line_at(Toolkit& toolkit, Control window, Colour colour, Rect logical);
Result<Control> separator_line(Toolkit& toolkit, Control window, int y, int width);
Result<Control> button_at(Toolkit& toolkit, Control window, std::string_view text, int x, int y, int width,
                          int height);
Result<Control> check_box_at(Toolkit& toolkit, Control window, std::string_view text, Rect logical);
Result<Control> option_box(Toolkit& toolkit, Control window, std::string_view text, int y);
Result<Control> grant_box(Toolkit& toolkit, Control window, std::string_view text, int y);
Result<Control> frame_edge(Toolkit& toolkit, Control window, int x, int y, int width, int height);

// The indicator bar's logical position: centred at the top of the primary
// monitor's work area (the whole screen's width when it cannot be read).
struct BarPlace {
  int x = 0;
  int y = 0;
};
BarPlace indicator_place(std::optional<Rect> work_area_device, int screen_width_device, int dpi);

}  // namespace zelk::desktop
