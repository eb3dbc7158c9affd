// The toolkit on Linux: GTK 3 with fixed positions from the same layout
// tables. The tray is a status icon where the desktop has a tray; balloons
// become the icon's tooltip and a log line, since GTK has no balloons. Where
// no tray exists, the main window stands in for it: it opens at start, and
// closing it ends the program.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <gtk/gtk.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "desktop/run.hpp"
#include "logging/log.hpp"

// Last: Xlib's macros (Bool, Status, None) would clash with the names above.
#include <gdk/gdkx.h>

namespace zelk::desktop {
namespace {

// A status icon shows only where a tray manager owns the screen's tray
// selection, which exists on X alone.
bool tray_exists() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const std::string selection = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

// A label's text ends in an ellipsis where its box is too narrow, and the
// label asks for no more than its box: a window lays out at the layout's
// size, not at its longest text's.
void cut_to_box(GtkLabel* label) {
  gtk_label_set_ellipsize(label, PANGO_ELLIPSIZE_END);
  gtk_label_set_max_width_chars(label, 0);
}

// A top-aligned label breaks its lines at words within its width, as a
// Windows static text does, and as many lines as its box holds show: the last
// of them ends in an ellipsis when the text goes on.
void wrap_in_box(GtkLabel* label, int height) {
  PangoLayout* probe = gtk_widget_create_pango_layout(GTK_WIDGET(label), "Ag");
  int line = 0;
  pango_layout_get_pixel_size(probe, nullptr, &line);
  g_object_unref(probe);
  gtk_label_set_line_wrap(label, TRUE);
  gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
  gtk_label_set_lines(label, std::max(1, height / std::max(1, line)));
}

// The cue starts where the edit box's text does: its frame and its padding.
constexpr int kCueInset = 7;

// Enter and Space: the keys that press the focused button or box.
bool activates(guint keyval) {
  return keyval == GDK_KEY_space || keyval == GDK_KEY_KP_Space || keyval == GDK_KEY_Return ||
         keyval == GDK_KEY_KP_Enter || keyval == GDK_KEY_ISO_Enter;
}

// How long ago the key went down, by the X server's clock (its time stamps
// wrap every 49 days); nothing where the window is not an X one.
std::chrono::milliseconds key_age(GtkWidget* widget, const GdkEventKey* key) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr || !GDK_IS_X11_WINDOW(window) || key->time == GDK_CURRENT_TIME) return {};
  const guint32 now = gdk_x11_get_server_time(window);
  return std::chrono::milliseconds(static_cast<guint32>(now - key->time));
}

bool focus_is_push_button(GtkWindow* window) {
  GtkWidget* focus = gtk_window_get_focus(window);
  return focus != nullptr && GTK_IS_BUTTON(focus) && !GTK_IS_TOGGLE_BUTTON(focus);
}

// Segoe UI and Consolas are Windows' own: here the metric-alike fonts stand
// in first (as under Wine), so that texts take about the room they take there.
std::string with_linux_family(const std::string& family) {
  if (family == "Segoe UI") return family + ",Liberation Sans";
  if (family == "Consolas") return family + ",Liberation Mono";
  return family;
}

// The theme pads buttons, boxes and edit boxes beyond the layout's sizes:
// the layout's size is what a control gets, so the padding gives way.
void give_controls_their_layout_size() {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  "button { padding: 0 4px; min-height: 0; min-width: 0; }"
                                  "checkbutton { padding: 0; min-height: 0; }"
                                  "entry { padding: 0 6px; min-height: 0; }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

std::string without_double_ampersands(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '&' && i + 1 < text.size() && text[i + 1] == '&') ++i;
  }
  return out;
}

class GtkToolkit final : public Toolkit {
 public:
  GtkToolkit() = default;
  // A toolkit that ends before the process does leaves no timer, window or
  // tray icon behind whose signals would still reach it.
  ~GtkToolkit() override {
    for (auto& [id, item] : items_) {
      if (item.source != 0) g_source_remove(item.source);
    }
    for (auto& [id, item] : items_) {
      if (item.parent == 0 && item.widget != nullptr) gtk_widget_destroy(item.widget);
    }
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
    if (tray_ != nullptr) {
      gtk_status_icon_set_visible(tray_, FALSE);
      g_object_unref(tray_);
    }
    for (auto& [id, font] : fonts_) pango_font_description_free(font);
  }

  int dpi() const override {
    const double resolution = gdk_screen_get_resolution(gdk_screen_get_default());
    return resolution > 0 ? static_cast<int>(resolution + 0.5) : 96;
  }

  Result<FontId> create_font(const FontSpec& spec) override {
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, with_linux_family(spec.family).c_str());
    // The cell height holds the em and the leading: about three quarters is the em.
    pango_font_description_set_absolute_size(font, spec.height * 0.75 * PANGO_SCALE);
    pango_font_description_set_weight(font, static_cast<PangoWeight>(spec.weight));
    const FontId id = static_cast<FontId>(fonts_.size() + 1);
    fonts_[id] = font;
    return id;
  }
  void set_default_font(FontId font) override { default_font_ = font; }

  Result<Control> create_window(const WindowSpec& spec) override {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    if (spec.popup) gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    if (spec.topmost) gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    if (spec.tool) {
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
      gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
    }
    if (!spec.minimize_box && !spec.popup) gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
    GtkWidget* fixed = gtk_fixed_new();
    gtk_widget_set_size_request(fixed, spec.rect.width, spec.rect.height);
    gtk_container_add(GTK_CONTAINER(window), fixed);
    gtk_widget_show(fixed);
    if (spec.centred) {
      gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    } else {
      gtk_window_move(GTK_WINDOW(window), spec.rect.x, spec.rect.y);
    }
    const Control id = add(window, 0);
    items_[id].fixed = fixed;
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* ref = static_cast<Ref*>(data);
                       ref->kit->raise(ref->id, ToolkitEvent{EventKind::Close, ref->id, false});
                       return TRUE;  // the handler hides it or quits, nothing destroys it
                     }),
                     ref(id));
    g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventKey* key, gpointer data) -> gboolean {
                       auto* ref = static_cast<Ref*>(data);
                       if (activates(key->keyval)) {
                         // A button the keyboard activates may click only when its
                         // activation times out, with no key event at hand.
                         ref->kit->key_activated_ = gtk_window_get_focus(GTK_WINDOW(w));
                         // X repeats a held key as further presses with no release
                         // between them: only the first one is the key going down.
                         if (ref->kit->held_keys_.insert(key->hardware_keycode).second) {
                           ref->kit->raise(ref->id, ToolkitEvent{EventKind::KeyDown, ref->id, true, key_age(w, key)});
                         }
                       }
                       EventKind kind;
                       if (key->keyval == GDK_KEY_Return || key->keyval == GDK_KEY_KP_Enter ||
                           key->keyval == GDK_KEY_ISO_Enter) {
                         // A focused push button takes Enter as its own click, as
                         // in a Windows dialog: Enter on "Decline" declines.
                         if (focus_is_push_button(GTK_WINDOW(w))) return FALSE;
                         kind = EventKind::Enter;
                       } else if (key->keyval == GDK_KEY_Escape) {
                         kind = EventKind::Escape;
                       } else {
                         return FALSE;
                       }
                       ref->kit->key_activated_ = nullptr;  // the window took it, no button will click
                       ref->kit->raise(ref->id, ToolkitEvent{kind, ref->id, true});
                       return TRUE;
                     }),
                     ref(id));
    g_signal_connect(window, "key-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer data) -> gboolean {
                       static_cast<Ref*>(data)->kit->held_keys_.erase(key->hardware_keycode);
                       return FALSE;
                     }),
                     ref(id));
    // A key released while another window has the focus is never seen here.
    g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEventFocus*, gpointer data) -> gboolean {
                       static_cast<Ref*>(data)->kit->held_keys_.clear();
                       return FALSE;
                     }),
                     ref(id));
    if (spec.popup) {
      // A press anywhere but on a button or box moves the bar.
      gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
      g_signal_connect(window, "button-press-event",
                       G_CALLBACK(+[](GtkWidget* w, GdkEventButton* press, gpointer) -> gboolean {
                         if (press->button != 1) return FALSE;
                         gtk_window_begin_move_drag(GTK_WINDOW(w), 1, static_cast<int>(press->x_root),
                                                    static_cast<int>(press->y_root), press->time);
                         return TRUE;
                       }),
                       nullptr);
    }
    items_[id].visible = false;
    items_[id].rect = spec.rect;
    return id;
  }

  Result<Control> create_control(Control window, const ControlSpec& spec) override {
    GtkWidget* widget = nullptr;
    GtkWidget* inner = nullptr;
    switch (spec.kind) {
      case ControlKind::Label: {
        widget = gtk_label_new(spec.text.c_str());
        gtk_label_set_xalign(GTK_LABEL(widget), 0.0f);
        gtk_label_set_yalign(GTK_LABEL(widget), spec.top_aligned ? 0.0f : 0.5f);
        // A text wider than its box ends in an ellipsis rather than running
        // over what lies beside it; a top-aligned one wraps first (below).
        cut_to_box(GTK_LABEL(widget));
        if (spec.ellipsis) gtk_label_set_single_line_mode(GTK_LABEL(widget), TRUE);
        if (spec.colour) colour_background(widget, *spec.colour);
        break;
      }
      case ControlKind::Line:
        widget = gtk_event_box_new();
        colour_background(widget, spec.colour.value_or(Colour{}));
        break;
      case ControlKind::Button:
        widget = gtk_button_new_with_label(spec.text.c_str());
        break;
      case ControlKind::CheckBox:
        widget = gtk_check_button_new_with_label(without_double_ampersands(spec.text).c_str());
        break;
      case ControlKind::Edit:
        widget = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(widget), spec.text.c_str());
        if (spec.password) {
          gtk_entry_set_visibility(GTK_ENTRY(widget), FALSE);
          gtk_entry_set_invisible_char(GTK_ENTRY(widget), 0x25CF);
        }
        if (spec.limit) gtk_entry_set_max_length(GTK_ENTRY(widget), static_cast<gint>(*spec.limit));
        break;
      case ControlKind::History: {
        widget = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(widget), GTK_POLICY_NEVER, GTK_POLICY_ALWAYS);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(widget), GTK_SHADOW_IN);
        inner = gtk_text_view_new();
        gtk_text_view_set_editable(GTK_TEXT_VIEW(inner), FALSE);
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(inner), GTK_WRAP_WORD_CHAR);
        gtk_container_add(GTK_CONTAINER(widget), inner);
        gtk_widget_show(inner);
        break;
      }
    }
    gtk_widget_set_size_request(widget, spec.rect.width, spec.rect.height);
    const FontId font = spec.font != 0 ? spec.font : default_font_;
    if (auto found = fonts_.find(font); found != fonts_.end()) {
      gtk_widget_override_font(inner ? inner : widget, found->second);
    }
    if (spec.kind == ControlKind::Button || spec.kind == ControlKind::CheckBox) fit_caption(widget, font);
    if (spec.kind == ControlKind::Label && spec.top_aligned) wrap_in_box(GTK_LABEL(widget), spec.rect.height);
    gtk_fixed_put(GTK_FIXED(items_.at(window).fixed), widget, spec.rect.x, spec.rect.y);
    gtk_widget_show(widget);
    const Control id = add(widget, window);
    items_[id].inner = inner;
    items_[id].kind = spec.kind;
    items_[id].rect = spec.rect;
    items_[id].font = font;
    if (spec.kind == ControlKind::Button || spec.kind == ControlKind::CheckBox) {
      g_signal_connect(widget, "clicked", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* ref = static_cast<Ref*>(data);
                         if (ref->kit->quiet_) return;
                         GdkEvent* current = gtk_get_current_event();
                         GtkWidget* clicked = ref->kit->items_.at(ref->id).widget;
                         const bool by_key = (current && (current->type == GDK_KEY_PRESS || current->type == GDK_KEY_RELEASE)) ||
                                             ref->kit->key_activated_ == clicked;
                         ref->kit->key_activated_ = nullptr;
                         if (current) gdk_event_free(current);
                         ref->kit->raise(ref->kit->items_.at(ref->id).parent, ToolkitEvent{EventKind::Click, ref->id, by_key});
                       }),
                       ref(id));
    }
    if (spec.kind == ControlKind::Edit) {
      // GTK's own placeholder hides while the box has the focus, as the
      // password box has at start: the cue is a label of its own over the
      // empty box instead (clicks still reach the box's input window).
      GtkWidget* cue = gtk_label_new(spec.cue.c_str());
      gtk_label_set_xalign(GTK_LABEL(cue), 0.0f);
      cut_to_box(GTK_LABEL(cue));
      const GdkRGBA grey{0.45, 0.45, 0.45, 1.0};
      gtk_widget_override_color(cue, GTK_STATE_FLAG_NORMAL, &grey);
      if (auto found = fonts_.find(font); found != fonts_.end()) gtk_widget_override_font(cue, found->second);
      gtk_widget_set_size_request(cue, std::max(0, spec.rect.width - 2 * kCueInset), spec.rect.height);
      gtk_fixed_put(GTK_FIXED(items_.at(window).fixed), cue, spec.rect.x + kCueInset, spec.rect.y);
      gtk_widget_set_visible(cue, spec.text.empty());
      items_[id].cue = cue;
      g_signal_connect(widget, "changed", G_CALLBACK(+[](GtkEditable* editable, gpointer data) {
                         auto* ref = static_cast<Ref*>(data);
                         gtk_widget_set_visible(ref->kit->items_.at(ref->id).cue,
                                                gtk_entry_get_text_length(GTK_ENTRY(editable)) == 0);
                         if (ref->kit->quiet_) return;
                         ref->kit->raise(ref->kit->items_.at(ref->id).parent,
                                         ToolkitEvent{EventKind::TextChanged, ref->id, false});
                       }),
                       ref(id));
    }
    return id;
  }

  Result<Control> create_timer(Control window, std::chrono::milliseconds interval) override {
    const Control id = add(nullptr, window);
    items_[id].interval = interval;
    return id;
  }
  void start_timer(Control timer) override {
    stop_timer(timer);
    auto& item = items_.at(timer);
    item.source = g_timeout_add(static_cast<guint>(item.interval.count()), +[](gpointer data) -> gboolean {
      auto* ref = static_cast<Ref*>(data);
      ref->kit->raise(ref->kit->items_.at(ref->id).parent, ToolkitEvent{EventKind::Timer, ref->id, false});
      return TRUE;
    }, ref(timer));
  }
  void stop_timer(Control timer) override {
    auto& item = items_.at(timer);
    if (item.source != 0) g_source_remove(item.source);
    item.source = 0;
  }
  void set_handler(Control window, Handler handler) override { handlers_[window] = std::move(handler); }

  void set_text(Control control, std::string_view text) override {
    auto& item = items_.at(control);
    const std::string owned(text);
    Quiet quiet(*this);
    if (item.parent == 0) {
      gtk_window_set_title(GTK_WINDOW(item.widget), owned.c_str());
    } else if (item.kind == ControlKind::Label) {
      gtk_label_set_text(GTK_LABEL(item.widget), owned.c_str());
    } else if (item.kind == ControlKind::Button) {
      gtk_button_set_label(GTK_BUTTON(item.widget), owned.c_str());
      fit_caption(item.widget, item.font);  // a new caption is a new label
    } else if (item.kind == ControlKind::CheckBox) {
      gtk_button_set_label(GTK_BUTTON(item.widget), without_double_ampersands(owned).c_str());
      fit_caption(item.widget, item.font);
    } else if (item.kind == ControlKind::Edit) {
      gtk_entry_set_text(GTK_ENTRY(item.widget), owned.c_str());
    } else if (item.kind == ControlKind::History) {
      gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(item.inner)), owned.c_str(), -1);
    }
  }

  std::string text(Control control) const override {
    const auto& item = items_.at(control);
    if (item.parent == 0) return gtk_window_get_title(GTK_WINDOW(item.widget));
    switch (item.kind) {
      case ControlKind::Label: return gtk_label_get_text(GTK_LABEL(item.widget));
      case ControlKind::Button:
      case ControlKind::CheckBox: return gtk_button_get_label(GTK_BUTTON(item.widget));
      case ControlKind::Edit: return gtk_entry_get_text(GTK_ENTRY(item.widget));
      case ControlKind::History: {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(item.inner));
        GtkTextIter start;
        GtkTextIter end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        char* all = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
        std::string out(all);
        g_free(all);
        return out;
      }
      default: return {};
    }
  }

  std::size_t text_length(Control edit) const override {
    return gtk_entry_get_text_length(GTK_ENTRY(items_.at(edit).widget));
  }

  SecretBuffer take_secret_text(Control edit) override {
    GtkEntry* entry = GTK_ENTRY(items_.at(edit).widget);
    GtkEntryBuffer* buffer = gtk_entry_get_buffer(entry);
    SecretBuffer out(std::string_view(gtk_entry_buffer_get_text(buffer), gtk_entry_buffer_get_bytes(buffer)));
    // Overwrite the buffer's bytes in place before emptying it.
    const guint length = gtk_entry_buffer_get_length(buffer);
    Quiet quiet(*this);
    if (length > 0) {
      const std::string filler(length, 'x');
      gtk_entry_buffer_delete_text(buffer, 0, -1);
      gtk_entry_buffer_insert_text(buffer, 0, filler.c_str(), static_cast<gint>(length));
      gtk_entry_buffer_delete_text(buffer, 0, -1);
    }
    return out;
  }

  void set_cue(Control edit, std::string_view cue) override {
    gtk_label_set_text(GTK_LABEL(items_.at(edit).cue), std::string(cue).c_str());
  }
  void set_enabled(Control control, bool enabled) override {
    auto& item = items_.at(control);
    if (item.menu) {
      gtk_widget_set_sensitive(item.widget, enabled);
      return;
    }
    if (item.widget) gtk_widget_set_sensitive(item.widget, enabled);
  }
  bool enabled(Control control) const override { return gtk_widget_get_sensitive(items_.at(control).widget); }
  void set_visible(Control control, bool visible) override {
    auto& item = items_.at(control);
    item.visible = visible;
    if (visible) {
      gtk_widget_show(item.widget);
    } else {
      gtk_widget_hide(item.widget);
    }
  }
  bool visible(Control control) const override { return gtk_widget_get_visible(items_.at(control).widget); }
  void set_checked(Control box, bool checked) override {
    Quiet quiet(*this);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(items_.at(box).widget), checked);
  }
  bool checked(Control box) const override {
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(items_.at(box).widget));
  }
  void move(Control control, Rect rect) override {
    auto& item = items_.at(control);
    item.rect = rect;
    if (item.parent == 0) {
      gtk_widget_set_size_request(item.fixed, rect.width, rect.height);
      gtk_window_resize(GTK_WINDOW(item.widget), rect.width, rect.height);
      gtk_window_move(GTK_WINDOW(item.widget), rect.x, rect.y);
      return;
    }
    gtk_widget_set_size_request(item.widget, rect.width, rect.height);
    gtk_fixed_move(GTK_FIXED(items_.at(item.parent).fixed), item.widget, rect.x, rect.y);
  }
  Rect rect(Control control) const override {
    const auto& item = items_.at(control);
    if (item.parent != 0) {
      // Where GTK placed it once shown: a minimum size above the layout's
      // would show here.
      if (item.widget == nullptr || !gtk_widget_get_mapped(item.widget)) return item.rect;
      GtkAllocation at;
      gtk_widget_get_allocation(item.widget, &at);
      return Rect{at.x, at.y, at.width, at.height};
    }
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(item.widget), &x, &y);
    return Rect{x, y, item.rect.width, item.rect.height};
  }
  void show_window(Control window, bool activate) override {
    GtkWindow* w = GTK_WINDOW(items_.at(window).widget);
    gtk_window_set_focus_on_map(w, activate);
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_deiconify(w);
    if (activate) gtk_window_present(w);
  }
  void focus(Control control) override { gtk_widget_grab_focus(items_.at(control).widget); }
  void scroll_to_end(Control history) override {
    GtkTextView* view = GTK_TEXT_VIEW(items_.at(history).inner);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_view_scroll_to_iter(view, &end, 0.0, TRUE, 0.0, 0.0);
  }

  Result<Control> create_tray(Control owner, std::string_view tip) override {
    tray_ = gtk_status_icon_new_from_icon_name("network-workgroup");
    gtk_status_icon_set_tooltip_text(tray_, std::string(tip).c_str());
    gtk_status_icon_set_visible(tray_, TRUE);
    tray_owner_ = owner;
    menu_ = gtk_menu_new();
    g_signal_connect(tray_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                       auto* ref = static_cast<Ref*>(data);
                       ref->kit->raise(ref->id, ToolkitEvent{EventKind::TrayLeftUp, ref->id, false});
                     }),
                     ref(owner));
    g_signal_connect(tray_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                       auto* ref = static_cast<Ref*>(data);
                       ref->kit->raise(ref->id, ToolkitEvent{EventKind::TrayMenu, ref->id, false});
                     }),
                     ref(owner));
    return add(nullptr, owner);
  }
  void hide_tray() override {
    if (tray_) gtk_status_icon_set_visible(tray_, FALSE);
  }
  bool has_tray() const override { return tray_ != nullptr && !no_tray_; }
  void balloon(std::string_view title, std::string_view text) override {
    log::info(kTarget, "notice", {log::display("title", title), log::display("text", text)});
    if (tray_) gtk_status_icon_set_tooltip_text(tray_, fmt::format("{}: {}", title, text).c_str());
  }
  Result<Control> add_menu_item(std::string_view text, bool enabled) override {
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(text).c_str());
    gtk_widget_set_sensitive(item, enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    gtk_widget_show(item);
    const Control id = add(item, tray_owner_);
    items_[id].menu = true;
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       auto* ref = static_cast<Ref*>(data);
                       ref->kit->raise(ref->kit->tray_owner_, ToolkitEvent{EventKind::MenuItem, ref->id, false});
                     }),
                     ref(id));
    return id;
  }
  void popup_menu(Control) override { gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr); }

  BoxAnswer message_box(Control owner, std::string_view title, std::string_view text, BoxIcon icon,
                        BoxButtons buttons) override {
    const GtkMessageType type = icon == BoxIcon::Error     ? GTK_MESSAGE_ERROR
                                : icon == BoxIcon::Warning ? GTK_MESSAGE_WARNING
                                                           : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(items_.at(owner).widget), GTK_DIALOG_MODAL, type,
        buttons == BoxButtons::YesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", std::string(text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    if (response == GTK_RESPONSE_YES) return BoxAnswer::Yes;
    if (response == GTK_RESPONSE_NO) return BoxAnswer::No;
    if (response == GTK_RESPONSE_OK) return BoxAnswer::Ok;
    return BoxAnswer::Closed;
  }

  std::function<void()> waker(Control window) override {
    Ref* target = ref(window);
    return [target] {
      g_idle_add(+[](gpointer data) -> gboolean {
        auto* ref = static_cast<Ref*>(data);
        ref->kit->raise(ref->id, ToolkitEvent{EventKind::Wake, ref->id, false});
        return FALSE;
      }, target);
    };
  }

  std::optional<Rect> work_area() const override {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
    if (!monitor) monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return Rect{area.x, area.y, area.width, area.height};
  }
  int screen_width() const override { return gdk_screen_get_width(gdk_screen_get_default()); }
  Rect monitor_of(Control window) const override {
    GdkWindow* gdk = gtk_widget_get_window(items_.at(window).widget);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk)
                              : gdk_display_get_monitor(gdk_display_get_default(), 0);
    GdkRectangle area{0, 0, screen_width(), gdk_screen_get_height(gdk_screen_get_default())};
    if (monitor) gdk_monitor_get_geometry(monitor, &area);
    return Rect{area.x, area.y, area.width, area.height};
  }
  Result<void> set_clipboard_text(std::string_view text) override {
    const std::string owned(text);
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), owned.c_str(), static_cast<gint>(owned.size()));
    return {};
  }
  void run() override {
    if (tray_owner_ != 0 && !tray_exists()) {
      // The click on the icon that nobody can see.
      no_tray_ = true;
      log::info(kTarget, "no tray on this desktop: the main window stays open in its place");
      raise(tray_owner_, ToolkitEvent{EventKind::TrayLeftUp, tray_owner_, false});
    }
    gtk_main();
  }
  void quit() override { gtk_main_quit(); }

 private:
  struct Ref {
    GtkToolkit* kit;
    Control id;
  };
  struct Item {
    GtkWidget* widget = nullptr;
    GtkWidget* fixed = nullptr;  // windows
    GtkWidget* inner = nullptr;  // the text view of a history box
    GtkWidget* cue = nullptr;    // the cue label over an edit box
    Control parent = 0;
    ControlKind kind = ControlKind::Label;
    Rect rect;
    FontId font = 0;
    bool visible = true;
    bool menu = false;
    std::chrono::milliseconds interval{0};
    guint source = 0;
  };
  // Changes made by the program raise no events.
  struct Quiet {
    explicit Quiet(GtkToolkit& kit) : kit(kit), was(kit.quiet_) { kit.quiet_ = true; }
    ~Quiet() { kit.quiet_ = was; }
    GtkToolkit& kit;
    bool was;
  };

  Control add(GtkWidget* widget, Control parent) {
    const Control id = next_++;
    Item item;
    item.widget = widget;
    item.parent = parent;
    items_[id] = item;
    return id;
  }
  Ref* ref(Control id) {
    refs_.push_back(std::make_unique<Ref>(Ref{this, id}));
    return refs_.back().get();
  }
  void raise(Control window, const ToolkitEvent& event) {
    auto found = handlers_.find(window);
    if (found == handlers_.end()) return;
    auto handler = found->second;
    handler(event);
  }
  // A button's or box's caption in the control's font, cut with an ellipsis
  // where the box is too narrow for it.
  void fit_caption(GtkWidget* button, FontId font) {
    GtkWidget* caption = gtk_bin_get_child(GTK_BIN(button));
    if (caption == nullptr || !GTK_IS_LABEL(caption)) return;
    cut_to_box(GTK_LABEL(caption));
    if (auto found = fonts_.find(font); found != fonts_.end()) gtk_widget_override_font(caption, found->second);
  }
  static void colour_background(GtkWidget* widget, Colour colour) {
    const GdkRGBA rgba{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, 1.0};
    gtk_widget_override_background_color(widget, GTK_STATE_FLAG_NORMAL, &rgba);
  }

  Control next_ = 1;
  std::map<Control, Item> items_;
  std::map<FontId, PangoFontDescription*> fonts_;
  FontId default_font_ = 0;
  std::map<Control, Handler> handlers_;
  std::vector<std::unique_ptr<Ref>> refs_;
  GtkStatusIcon* tray_ = nullptr;
  GtkWidget* menu_ = nullptr;
  Control tray_owner_ = 0;
  bool no_tray_ = false;
  bool quiet_ = false;
  GtkWidget* key_activated_ = nullptr;  // the focus when Enter or Space last went down
  std::set<guint16> held_keys_;          // Enter and Space keys down, by hardware key code
};

}  // namespace

Result<std::unique_ptr<Toolkit>> make_system_toolkit() {
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(Error("no display to show the window on (is DISPLAY set?)"));
  }
  give_controls_their_layout_size();
  return std::unique_ptr<Toolkit>(new GtkToolkit());
}

}  // namespace zelk::desktop
