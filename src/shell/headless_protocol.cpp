/*
 * Turns the parsed JSON of an input line into typed values, or into the sentence to print back for
 * it. Small readers check one value each; the larger ones, for a call, a window state, a display
 * or a dialog answer, are built on them and pass the first failure up. State changes and displays
 * share the same 32-bit bounds and the same scale check. Nothing is kept between calls, and a
 * window state is written only after its last member has been read.
 */
#include "shell/headless_protocol.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <memory>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "shell/dispatch.hpp"

namespace corvanta::shell::headless_protocol {

const Json* field(const Json& j, std::string_view key) { return json::member(j, key); }

// A missing member and one of another type give the same sentence, so callers with an optional
// field test for its presence first.
Result<std::string> string_field(const Json& j, std::string_view key) {
  const Json* v = field(j, key);
  if (!v || !v->is_string()) return fail(fmt::format("The \"{}\" field must be a string.", key));
  return v->get<std::string>();
}

namespace {

std::string not_a_number(std::string_view key) { return fmt::format("The \"{}\" field must be a number.", key); }

std::string not_a_string_list(std::string_view key) {
  return fmt::format("The \"{}\" field must be a list of strings.", key);
}

}  // namespace

// Reads a whole number between lo and hi, both included. A fraction is accepted and rounded to the
// nearest whole number, halves away from zero: 2.5 gives 3 and -2.5 gives -3.
Result<int64_t> integer(const Json& v, std::string_view key, int64_t lo, int64_t hi) {
  if (!v.is_number()) return fail(not_a_number(key));
  double d = v.get<double>();
  // The range is tested before rounding, so -0.4 is refused for a lower bound of 0 although it
  // would round to 0. Testing first also keeps llround away from values that no int64_t can hold.
  if (!std::isfinite(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi))
    return fail(fmt::format("The \"{}\" field is out of range.", key));
  // A number stored as an integer is returned as it is, without the detour through double, which
  // is exact only up to 2^53.
  if (v.is_number_integer()) return v.get<int64_t>();
  return static_cast<int64_t>(std::llround(d));
}

Result<bool> boolean(const Json& v, std::string_view key) {
  if (!v.is_boolean()) return fail(fmt::format("The \"{}\" field must be true or false.", key));
  return v.get<bool>();
}

// Checks the type only; a caller that needs a range, as scale() does, tests it itself.
Result<double> number(const Json& v, std::string_view key) {
  if (!v.is_number()) return fail(not_a_number(key));
  return v.get<double>();
}

// One element that is not a string fails the whole list; an empty array gives an empty list.
Result<std::vector<std::string>> string_list(const Json& v, std::string_view key) {
  if (!v.is_array()) return fail(not_a_string_list(key));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return fail(not_a_string_list(key));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<Invocation> read_invocation(const Json& line) {
  // The empty bad_base64 text puts nothing before the decoder's message, which is then printed on
  // its own.
  static constexpr dispatch::PayloadTexts kTexts{
      .args_and_bytes = "An invoke carries either \"args\" or \"bytes\", not both.",
      .bytes_not_text = "The \"bytes\" field must be a base64 string.",
      .bad_base64 = "",
      .bad_headers = "The \"headers\" field must be an object of strings.",
  };
  Invocation inv;
  inv.command = TRY(string_field(line, "cmd"));
  inv.window = TRY(string_field(line, "window"));
  dispatch::Payload payload = TRY(dispatch::read_payload(line, kTexts));
  inv.payload = std::move(payload.body);
  inv.headers = std::move(payload.headers);
  // The promise is still unset here; op_invoke attaches it once the call has passed its checks.
  return inv;
}

// The match is exact and case-sensitive: "moved" is found, "Moved" is an unknown event.
Result<WindowEventKind> event_kind(std::string_view name) {
  static const std::pair<std::string_view, WindowEventKind> kKinds[] = {
      {"moved", WindowEventKind::Moved},
      {"resized", WindowEventKind::Resized},
      {"close-requested", WindowEventKind::CloseRequested},
      {"destroyed", WindowEventKind::Destroyed},
      {"focused", WindowEventKind::Focused},
      {"unfocused", WindowEventKind::Unfocused},
  };
  for (const auto& [n, k] : kKinds)
    if (n == name) return k;
  return fail(fmt::format("Unknown window event \"{}\".", name));
}

namespace {

// Kept as int64_t so that one integer() reader serves signed and unsigned fields; a value that
// passed these bounds fits the 32-bit field it is cast to.
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kU32Max = std::numeric_limits<uint32_t>::max();

// The switches of a window's state that a set-window op may name.
constexpr std::pair<std::string_view, bool WindowState::*> kSwitches[] = {
    {"fullscreen", &WindowState::fullscreen}, {"maximized", &WindowState::maximized},
    {"minimized", &WindowState::minimized},   {"resizable", &WindowState::resizable},
    {"visible", &WindowState::visible},       {"focused", &WindowState::focused},
};

// The test is written as a negation because a comparison with NaN is false: !(s > 0) refuses NaN
// along with zero and negative numbers.
Result<double> scale(const Json& v, std::string_view key) {
  double s = TRY(number(v, key));
  if (!(s > 0) || !std::isfinite(s)) return fail("The \"scale\" field must be above zero.");
  return s;
}

// One member of a set-window state; a key it does not know is ignored.
Status apply_member(WindowState& next, const std::string& key, const Json& v) {
  for (const auto& [name, flag] : kSwitches) {
    if (key != name) continue;
    // The member pointer picks the field, so another switch needs only a row in the table. A value
    // that is not a boolean leaves the function here with its error.
    next.*flag = TRY(boolean(v, key));
    return ok();
  }
  if (key == "x") {
    next.x = static_cast<int32_t>(TRY(integer(v, key, kI32Min, kI32Max)));
  } else if (key == "y") {
    next.y = static_cast<int32_t>(TRY(integer(v, key, kI32Min, kI32Max)));
  } else if (key == "width") {
    next.width = static_cast<uint32_t>(TRY(integer(v, key, 0, kU32Max)));
  } else if (key == "height") {
    next.height = static_cast<uint32_t>(TRY(integer(v, key, 0, kU32Max)));
  } else if (key == "innerX") {
    next.inner_x = static_cast<int32_t>(TRY(integer(v, key, kI32Min, kI32Max)));
  } else if (key == "innerY") {
    next.inner_y = static_cast<int32_t>(TRY(integer(v, key, kI32Min, kI32Max)));
  } else if (key == "outerWidth") {
    next.outer_width = static_cast<uint32_t>(TRY(integer(v, key, 0, kU32Max)));
  } else if (key == "outerHeight") {
    next.outer_height = static_cast<uint32_t>(TRY(integer(v, key, 0, kU32Max)));
  } else if (key == "scale") {
    next.scale = TRY(scale(v, key));
  } else if (key == "url") {
    if (!v.is_string()) return fail("The \"url\" field must be a string.");
    next.url = v.get<std::string>();
  } else if (key == "monitor") {
    // null clears the monitor, while leaving the key out keeps the one the window had.
    if (v.is_null()) {
      next.monitor.reset();
    } else if (v.is_string()) {
      next.monitor = v.get<std::string>();
    } else {
      return fail("The \"monitor\" field must be a string or null.");
    }
  }
  return ok();
}

}  // namespace

// The state as it would be after a set-window op; nothing changes unless every key is valid.
Status apply_state(WindowState& st, const Json& changes) {
  if (!changes.is_object()) return fail(std::string(kStateNotObject));
  // The members go into a copy, and st keeps the old values until the end because the frame
  // arithmetic below needs both the old and the new state.
  WindowState next = st;
  for (const auto& [key, v] : changes.items()) TRY(apply_member(next, key, v));
  // The frame goes with the window: a new outer position or inner size that names no inner
  // position or outer size of its own keeps the frame it had.
  if (!field(changes, "innerX")) next.inner_x = static_cast<int32_t>(int64_t{next.x} + (int64_t{st.inner_x} - st.x));
  // With y 100 and innerY 130 the offset is 30, so a change to y 200 alone moves innerY to 230.
  // The sum is done in 64 bits because the difference of two int32_t values may not fit in 32.
  if (!field(changes, "innerY")) next.inner_y = static_cast<int32_t>(int64_t{next.y} + (int64_t{st.inner_y} - st.y));
  // With width 800 and outerWidth 816 the frame adds 16, so a new width of 1000 gives outerWidth
  // 1016. Signed 64-bit arithmetic keeps the difference right even when the outer size is the
  // smaller one.
  if (!field(changes, "outerWidth"))
    next.outer_width = static_cast<uint32_t>(int64_t{next.width} + (int64_t{st.outer_width} - st.width));
  if (!field(changes, "outerHeight"))
    next.outer_height = static_cast<uint32_t>(int64_t{next.height} + (int64_t{st.outer_height} - st.height));
  st = std::move(next);
  return ok();
}

Result<Display> read_display(const Json& v) {
  if (!v.is_object()) return fail("Each display must be an object.");
  Display d;
  // A display the platform names not at all comes without a name.
  if (const Json* n = field(v, "name"); n && !n->is_null()) d.name = TRY(string_field(v, "name"));
  // A member left out keeps the default of Display, but null does not count as left out here: it
  // is refused as not a number. Only "name" and "work" take null as absent.
  if (const Json* x = field(v, "x")) d.x = static_cast<int32_t>(TRY(integer(*x, "x", kI32Min, kI32Max)));
  if (const Json* y = field(v, "y")) d.y = static_cast<int32_t>(TRY(integer(*y, "y", kI32Min, kI32Max)));
  if (const Json* w = field(v, "width")) d.width = static_cast<uint32_t>(TRY(integer(*w, "width", 0, kU32Max)));
  if (const Json* h = field(v, "height"))
    d.height = static_cast<uint32_t>(TRY(integer(*h, "height", 0, kU32Max)));
  if (const Json* s = field(v, "scale")) d.scale = TRY(scale(*s, "scale"));
  if (const Json* p = field(v, "primary")) d.primary = TRY(boolean(*p, "primary"));
  // Without a work area d.work_area stays as Display sets it up. Inside the object each member may
  // be left out, as for the display itself.
  if (const Json* w = field(v, "work"); w && !w->is_null()) {
    if (!w->is_object()) return fail("The \"work\" field must be an object.");
    Area a;
    if (const Json* x = field(*w, "x")) a.x = static_cast<int32_t>(TRY(integer(*x, "x", kI32Min, kI32Max)));
    if (const Json* y = field(*w, "y")) a.y = static_cast<int32_t>(TRY(integer(*y, "y", kI32Min, kI32Max)));
    if (const Json* ww = field(*w, "width")) a.width = static_cast<uint32_t>(TRY(integer(*ww, "width", 0, kU32Max)));
    if (const Json* h = field(*w, "height")) a.height = static_cast<uint32_t>(TRY(integer(*h, "height", 0, kU32Max)));
    d.work_area = a;
  }
  return d;
}

// null gives an empty DialogAnswer, a string a list of one path, an array the list of its strings.
// An empty array stays an empty list and is not turned into the null answer.
Result<DialogAnswer> read_answer(const Json& v) {
  if (v.is_null()) return DialogAnswer{};
  if (v.is_string()) return DialogAnswer(std::vector<std::string>{v.get<std::string>()});
  if (v.is_array()) {
    // The list reader's own sentence is dropped in favour of the one below, which names each
    // accepted form.
    auto paths = string_list(v, "answers");
    if (paths) return DialogAnswer(std::move(*paths));
  }
  return fail("Each dialog answer must be a path, a list of paths or null.");
}

}  // namespace corvanta::shell::headless_protocol
