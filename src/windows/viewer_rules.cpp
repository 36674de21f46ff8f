#include "windows/viewer_rules.hpp"

#include <algorithm>
#include <utility>

#include "platform/json.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"
#include "windows/viewer_scripts.hpp"

namespace corvanta::viewer {
namespace {

constexpr size_t kMaxLabel = 80;
constexpr size_t kRequestFields = 15;

// Trims Unicode white space at both ends, as the page's own trimming does, so "\u00a0viewer-2"
// names the same window on both sides.
std::string_view trim(std::string_view s) { return utf8::trim_white_space(s); }

bool label_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
         c == ':' || c == '_';
}

}  // namespace

std::string not_open_message(std::string_view label) {
  return "Viewer " + std::string(label) + " is not open.";
}

Result<std::string> safe_viewer_label(std::string_view text) {
  const std::string_view label = trim(text);
  if (!is_viewer_label(label)) return fail(std::string(kLabelPrefixMessage));
  if (label.size() > kMaxLabel || !std::ranges::all_of(label, label_character))
    return fail(std::string(kLabelCharsMessage));
  return std::string(label);
}

Result<std::string> safe_internal_route(std::string_view text) {
  const std::string_view route = trim(text);
  // A page of the application's own origin, holding no address of another anywhere.
  const bool internal = url::is_root_path(route) && route.find("://") == std::string_view::npos &&
                        route.find_first_of("\\\r\n") == std::string_view::npos;
  if (!internal) return fail(std::string(kRouteMessage));
  return std::string(route);
}

std::string js_string(std::string_view text) {
  const std::string literal = json::compact(Json(std::string(text)));
  std::string out;
  out.reserve(literal.size());
  for (size_t k = 0; k < literal.size(); ++k) {
    if (literal.compare(k, 2, "\xE2\x80") == 0 && k + 2 < literal.size() &&
        (literal[k + 2] == '\xA8' || literal[k + 2] == '\xA9')) {
      out += literal[k + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      k += 2;
    } else {
      out.push_back(literal[k]);
    }
  }
  return out;
}

bool is_viewer_label(std::string_view label) { return label.starts_with(kLabelPrefix); }

Result<NativeViewerRequest> NativeViewerRequest::read(const Json& v) {
  const auto r = TRY(json::RecordReader::open(
      v, "NativeViewerRequest",
      {"label", "route", "preservePlacement", "keepProducerFocus", "title", "left", "top", "width", "height",
       "fullscreen", "decorations", "alwaysOnTop", "resizable", "audioEnabled", "connectionName"},
      {.allow_array = true}));
  // The array form carries every field; a short one would silently drop trailing options.
  if (v.is_array() && v.size() != kRequestFields)
    return fail("invalid length " + std::to_string(v.size()) + ", expected struct NativeViewerRequest with " +
                std::to_string(kRequestFields) + " elements");
  NativeViewerRequest q;
  q.label = TRY(r.required<std::string>("label"));
  q.route = TRY(r.required<std::string>("route"));
  q.preserve_placement = TRY(r.optional<bool>("preservePlacement"));
  q.keep_producer_focus = TRY(r.optional<bool>("keepProducerFocus"));
  q.title = TRY(r.optional<std::string>("title"));
  q.left = TRY(r.optional<int32_t>("left"));
  q.top = TRY(r.optional<int32_t>("top"));
  q.width = TRY(r.optional<uint32_t>("width"));
  q.height = TRY(r.optional<uint32_t>("height"));
  q.fullscreen = TRY(r.optional<bool>("fullscreen"));
  q.decorations = TRY(r.optional<bool>("decorations"));
  q.always_on_top = TRY(r.optional<bool>("alwaysOnTop"));
  q.resizable = TRY(r.optional<bool>("resizable"));
  q.audio_enabled = TRY(r.optional<bool>("audioEnabled"));
  q.connection_name = TRY(r.optional<std::string>("connectionName"));
  return q;
}

bool audio_role(std::string_view label, const NativeViewerRequest& request) {
  return request.audio_enabled.value_or(label == kMainViewer);
}

std::string connection_name(std::string_view label, const NativeViewerRequest& request) {
  if (request.connection_name) return *request.connection_name;
  if (label == kMainViewer) return "castviewer";
  return "native:" + std::string(label);
}

bool uses_saved_placement(const NativeViewerRequest& request, bool existed) {
  return !existed && request.preserve_placement.value_or(false) && !request.fullscreen.value_or(false) &&
         request.resizable.value_or(true);
}

NativeViewerRequest with_placement(NativeViewerRequest request, const window_geometry::Rect& rect) {
  request.left = rect.x;
  request.top = rect.y;
  request.width = rect.w;
  request.height = rect.h;
  return request;
}

void configure_new_viewer(shell::WindowBuilder& builder, std::string_view label, std::string_view route,
                          const NativeViewerRequest& request) {
  shell::WindowConfig& c = builder.config;
  c.label = std::string(label);
  c.url = std::string(kEntryPage);
  c.title = request.title.value_or(std::string(kDefaultTitle));
  c.width = request.width ? std::max(*request.width, kMinWidth) : kDefaultWidth;
  c.height = request.height ? std::max(*request.height, kMinHeight) : kDefaultHeight;
  if (request.left && request.top) {
    c.x = *request.left;
    c.y = *request.top;
  }
  c.resizable = request.resizable.value_or(true);
  c.decorations = request.decorations.value_or(true);
  c.always_on_top = request.always_on_top.value_or(false);
  c.focus = !request.keep_producer_focus.value_or(false);
  builder.init_scripts.push_back(startup_script(label, route,
                                                audio_role(label, request), connection_name(label, request)));
}

std::vector<WindowStep> window_request_steps(const NativeViewerRequest& request) {
  using K = WindowStep::Kind;
  std::vector<WindowStep> steps{{.kind = K::LeaveFullscreen}};
  if (request.left && request.top) steps.push_back({.kind = K::Move, .x = *request.left, .y = *request.top});
  if (request.width && request.height)
    steps.push_back({.kind = K::Resize,
                     .w = std::max(*request.width, kMinWidth),
                     .h = std::max(*request.height, kMinHeight)});
  steps.push_back({.kind = K::Decorations, .on = request.decorations.value_or(true)});
  steps.push_back({.kind = K::Resizable, .on = request.resizable.value_or(true)});
  steps.push_back({.kind = K::AlwaysOnTop, .on = request.always_on_top.value_or(false)});
  if (request.fullscreen.value_or(false)) steps.push_back({.kind = K::EnterFullscreen});
  return steps;
}

Status apply_window_request(const NativeViewerRequest& request,
                            const std::function<Status(const WindowStep&)>& run) {
  for (const WindowStep& step : window_request_steps(request)) TRY(run(step));
  return {};
}

bool same_display(const std::optional<shell::Display>& a, const std::optional<shell::Display>& b) {
  return a && b && a->x == b->x && a->y == b->y;
}

std::vector<WindowStep> keep_focus_steps(const std::optional<shell::Display>& viewer,
                                         const std::optional<shell::Display>& caller, bool viewer_fullscreen) {
  if (!same_display(viewer, caller)) return {};
  std::vector<WindowStep> steps{{.kind = WindowStep::Kind::AlwaysOnTop, .on = false}};
  if (viewer_fullscreen) steps.push_back({.kind = WindowStep::Kind::LeaveFullscreen});
  return steps;
}

Json viewer_info(const ViewerFacts& f) {
  Json out = Json::object();
  out["label"] = f.label;
  out["route"] = f.url ? Json(*f.url) : Json(nullptr);
  out["open"] = true;
  out["visible"] = f.visible.value_or(true);
  out["focused"] = f.focused.value_or(false);
  out["fullscreen"] = f.fullscreen.value_or(false);
  out["left"] = f.left.value_or(0);
  out["top"] = f.top.value_or(0);
  out["width"] = f.width.value_or(0u);
  out["height"] = f.height.value_or(0u);
  return out;
}

Json windows_changed_payload(std::string_view label, bool open) {
  return Json::array({std::string(label), open});
}

}  // namespace corvanta::viewer
