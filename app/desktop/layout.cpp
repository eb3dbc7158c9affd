/*
 * Converts between logical pixels at 96 dpi and device pixels, rounding halves away from zero and
 * saturating to the int range. Fonts and controls are built from logical specs: each font height
 * and each rect is scaled to the toolkit's dpi when it is made. Each builder fills a ControlSpec
 * and returns the toolkit's Result, and the named helpers fix a left margin of 24 with common
 * widths. make_fonts installs the default font before making the named ones and stops at the first
 * failure. indicator_place centres the expanded bar's 902 logical width on the work area.
 */
#include "desktop/layout.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace zelk::desktop {
namespace {

// Adds half the denominator in doubled units, then divides. A negative value is rounded as its
// magnitude and negated, so -1.5 becomes -2. For example, 150/100 gives (300+100)/200 = 2. The
// shown callers always pass a positive denominator.
long long round_half_away(long long numerator, long long denominator) {
  // Both signs handled: halves go away from zero.
  const long long twice = 2 * numerator;
  if (numerator >= 0) return (twice + denominator) / (2 * denominator);
  return -((-twice + denominator) / (2 * denominator));
}

// Saturates instead of wrapping, so extreme coordinates pin to the int limits.
int clamp_int(long long v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace

int scale(int value, int dpi) {
  // The multiply is done in long long before the divide. At 144 dpi, 1 becomes 1.5 and rounds to
  // 2, and 17 becomes 25.5 and rounds to 26.
  return clamp_int(round_half_away(static_cast<long long>(value) * dpi, kLogicalDpi));
}

Rect scale(Rect logical, int dpi) {
  return Rect{scale(logical.x, dpi), scale(logical.y, dpi), scale(logical.width, dpi), scale(logical.height, dpi)};
}

int unscale(long long device, int dpi) {
  // A non-positive dpi falls back to 96, so the divide never sees zero and unscale returns its
  // input unchanged.
  if (dpi <= 0) dpi = kLogicalDpi;
  return clamp_int(round_half_away(device * kLogicalDpi, dpi));
}

Result<FontId> make_font(Toolkit& toolkit, const FontPlan& plan) {
  // Only the height is scaled; the family and weight pass through as planned.
  return toolkit.create_font(FontSpec{std::string(plan.family), scale(plan.height, toolkit.dpi()), plan.weight});
}

Result<FontId> make_words_font(Toolkit& toolkit) { return make_font(toolkit, kWordsFont); }

Result<UiFonts> make_fonts(Toolkit& toolkit) {
  auto base = make_font(toolkit, kDefaultFont);
  if (!base) return fail(base.error());
  // The default is installed before the named fonts exist, so it stays set even if one of them
  // fails next.
  toolkit.set_default_font(*base);
  UiFonts fonts;
  // Each pair couples a UiFonts slot with its plan, and the first failure ends the build with its
  // error.
  for (auto [slot, plan] : {std::pair{&fonts.heading, kHeadingFont}, std::pair{&fonts.small, kSmallFont},
                            std::pair{&fonts.id, kIdFont}}) {
    auto made = make_font(toolkit, plan);
    if (!made) return fail(made.error());
    *slot = *made;
  }
  auto words = make_words_font(toolkit);
  if (!words) return fail(words.error());
  fonts.words = *words;
  return fonts;
}

Result<Control> label_at(Toolkit& toolkit, Control window, std::string_view text, FontId font, Rect logical) {
  ControlSpec spec;
  spec.kind = ControlKind::Label;
  spec.text = std::string(text);
  spec.rect = scale(logical, toolkit.dpi());
  spec.font = font;
  spec.top_aligned = text.find('\n') != std::string_view::npos;
  return toolkit.create_control(window, spec);
}

Result<Control> heading_label(Toolkit& toolkit, Control window, FontId font, std::string_view text, int y) {
  // The heading starts at x 24 and is 392 wide, so it ends at 416, the same width as option_box.
  return label_at(toolkit, window, text, font, Rect{24, y, 392, 26});
}

Result<Control> text_label(Toolkit& toolkit, Control window, std::string_view text, FontId font, int y, int width,
                           int height) {
  return label_at(toolkit, window, text, font, Rect{24, y, width, height});
}

Result<Control> line_at(Toolkit& toolkit, Control window, Colour colour, Rect logical) {
  ControlSpec spec;
  spec.kind = ControlKind::Line;
  spec.rect = scale(logical, toolkit.dpi());
  spec.colour = colour;
  return toolkit.create_control(window, spec);
}

Result<Control> separator_line(Toolkit& toolkit, Control window, int y, int width) {
  return line_at(toolkit, window, kLineColour, Rect{24, y, width, 1});
}

Result<Control> button_at(Toolkit& toolkit, Control window, std::string_view text, int x, int y, int width,
                          int height) {
  ControlSpec spec;
  spec.kind = ControlKind::Button;
  spec.text = std::string(text);
  spec.rect = scale(Rect{x, y, width, height}, toolkit.dpi());
  return toolkit.create_control(window, spec);
}

Result<Control> check_box_at(Toolkit& toolkit, Control window, std::string_view text, Rect logical) {
  ControlSpec spec;
  spec.kind = ControlKind::CheckBox;
  spec.text = std::string(text);
  spec.rect = scale(logical, toolkit.dpi());
  return toolkit.create_control(window, spec);
}

Result<Control> option_box(Toolkit& toolkit, Control window, std::string_view text, int y) {
  return check_box_at(toolkit, window, text, Rect{24, y, 392, 24});
}

Result<Control> grant_box(Toolkit& toolkit, Control window, std::string_view text, int y) {
  // Grant boxes are 20 wider than option boxes (412 against 392) and end at 436.
  return check_box_at(toolkit, window, text, Rect{24, y, 412, 24});
}

Result<Control> frame_edge(Toolkit& toolkit, Control window, int x, int y, int width, int height) {
  return line_at(toolkit, window, kFrameColour, Rect{x, y, width, height});
}

BarPlace indicator_place(std::optional<Rect> work_area_device, int screen_width_device, int dpi) {
  // Without a work area, the fallback rect starts at 0,0 with the screen's width, so the bar
  // centres on the full screen at its top edge; the zero height is never read.
  const Rect area = work_area_device.value_or(Rect{0, 0, screen_width_device, 0});
  const int left = unscale(area.x, dpi);
  const int top = unscale(area.y, dpi);
  const int width = unscale(area.width, dpi);
  // 902 is the expanded bar's width. At 96 dpi on a 1920-wide area starting at x 0, the bar's x is
  // (1920−902)/2 = 509. An area narrower than 902 gives a negative offset.
  return BarPlace{left + (width - 902) / 2, top};
}

}  // namespace zelk::desktop
