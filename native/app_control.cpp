// Game applications on this desktop are desktop entries, their processes come from /proc and
// their windows from the X11 server. Window capture and raising need an X11 session with
// Composite; there, both permissions are simply held, nothing is ever prompted, and a session
// without one (Wayland alone) says so in place of every permission sentence.

#include "native/app_control.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "native/desktop_entries.hpp"
#include "native/native_reply.hpp"
#include "native/processes.hpp"
#include "native/x11_windows.hpp"
#include "platform/launch.hpp"

namespace corvanta::native {

namespace {

constexpr const char* kChoosePermission = "Choose Screen Recording or Accessibility.";
constexpr const char* kNoPrivacyPane =
    "This computer has no privacy settings for Local Game control. Run the game on the show computer's own display "
    "instead.";
constexpr const char* kChooseApp = "Choose the game's .app on this Mac.";
constexpr const char* kAppNotFound = "The selected Mac application could not be found. Choose its .app again.";
constexpr const char* kAppChanged = "The application at this location changed. Choose the game again.";
constexpr const char* kCouldNotOpen = "macOS could not open the selected game.";
constexpr const char* kWindowGone = "The selected window is no longer available. Choose it again.";
constexpr const char* kRestarted = "The game was restarted. Choose its window again.";
constexpr const char* kDeclined = "The game declined the quit request. Close it in its own controls.";
constexpr const char* kNoForward = "macOS could not bring the game forward.";
constexpr const char* kUnknown = "Unknown Local Game operation.";

Json success(Json value = nullptr) { return Json{{"value", std::move(value)}}; }
Json failure(std::string_view sentence) { return Json{{"error", std::string(sentence)}}; }

// A member of another JSON type than the operation expects counts as missing.
std::optional<std::string> text_member(const Json& request, std::string_view key) {
  const Json* v = json::member(request, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Json permissions_value(bool granted) {
  return Json{{"screenRecording", granted}, {"accessibility", granted}};
}

Json describe(const DesktopEntry& entry) {
  return Json{{"appName", entry.name}, {"bundleId", entry.id}, {"appPath", entry.path}};
}

std::optional<std::string> identity(int32_t pid, uint32_t xid, const DesktopEntry& entry) {
  if (pid <= 0 || xid == 0 || entry.id.empty()) return std::nullopt;
  auto start = process_start_us(pid);
  if (!start) return std::nullopt;
  return std::to_string(pid) + ":" + std::to_string(*start) + ":" + std::to_string(xid) + ":" + entry.id;
}

struct Choice {
  Json value;
  std::string id;
  int32_t pid = 0;
  uint32_t xid = 0;
  std::string title;
};

std::vector<Choice> window_choices() {
  std::vector<Choice> out;
  auto windows = x11_top_level_windows();
  if (!windows) return out;
  const int32_t self = static_cast<int32_t>(::getpid());
  // One description per owner within a listing; an owner that fails is tried again.
  std::map<int32_t, DesktopEntry> owners;
  for (const auto& w : *windows) {
    if (w.override_redirect || !w.normal || w.pid <= 0 || w.pid == self) continue;
    if (w.width < 2 || w.height < 2) continue;
    auto known = owners.find(w.pid);
    if (known == owners.end()) {
      if (!process_alive(w.pid)) continue;
      auto entry = entry_of_process(w.pid);
      if (!entry) continue;
      known = owners.emplace(w.pid, std::move(*entry)).first;
    }
    auto id = identity(w.pid, w.xid, known->second);
    if (!id) continue;
    Choice choice;
    choice.id = *id;
    choice.pid = w.pid;
    choice.xid = w.xid;
    choice.title = w.title.empty() ? "Window " + std::to_string(w.xid) : w.title;
    choice.value = describe(known->second);
    choice.value["id"] = choice.id;
    choice.value["windowId"] = choice.xid;
    choice.value["pid"] = choice.pid;
    choice.value["title"] = choice.title;
    out.push_back(std::move(choice));
  }
  return out;
}

std::optional<Choice> selected_window(const std::optional<std::string>& id) {
  if (!id || id->empty() || !x11_capture_available()) return std::nullopt;
  for (auto& choice : window_choices())
    if (choice.id == *id) return choice;
  return std::nullopt;
}

// Started as the session's launcher starts an entry: its own argv (no shell), in a session of its
// own so that it outlives a stopped producer, off our output, and with the entry it came from in
// its environment, so that it is known as that entry's process afterwards.
std::optional<std::string> launch(const DesktopEntry& entry) {
  auto started = launch::start({entry.program, entry.argv, {launched_from(entry)}});
  if (!started) return started.error().empty() ? std::string(kCouldNotOpen) : started.error();
  return std::nullopt;
}

std::optional<DesktopEntry> inspect_entry(const Json& request, Json& refusal) {
  auto path = text_member(request, "appPath");
  if (!path || path->empty() || (*path)[0] != '/') {
    refusal = failure(kChooseApp);
    return std::nullopt;
  }
  auto entry = describe_entry(*path);
  if (!entry) refusal = failure(kAppNotFound);
  return entry;
}

Json answer(std::string_view operation, const Json& request) {
  const bool session = x11_capture_available();
  if (operation == "capabilities") return success(Json{{"connect", session}});
  if (operation == "permissions") return success(permissions_value(session));
  if (operation == "request" || operation == "settings") {
    auto permission = text_member(request, "permission");
    if (permission != "screenRecording" && permission != "accessibility") return failure(kChoosePermission);
    // Both are held in an X11 session and cannot be had without one: there is nothing to prompt
    // for and no pane to open.
    if (operation == "request") return success(permissions_value(session));
    return failure(kNoPrivacyPane);
  }
  if (operation == "inspect" || operation == "open") {
    Json refusal;
    auto entry = inspect_entry(request, refusal);
    if (!entry) return refusal;
    if (operation == "inspect") return success(describe(*entry));
    if (text_member(request, "bundleId") != entry->id) return failure(kAppChanged);
    if (entry_running(*entry)) return success(describe(*entry));
    if (auto error = launch(*entry)) return failure(*error);
    return success(describe(*entry));
  }
  if (operation == "windows") {
    if (!session) return failure(kNoX11Session);
    Json list = Json::array();
    for (auto& choice : window_choices()) list.push_back(std::move(choice.value));
    return success(std::move(list));
  }
  if (operation == "focus" || operation == "close") {
    auto choice = selected_window(text_member(request, "id"));
    if (!choice) return failure(kWindowGone);
    auto entry = process_alive(choice->pid) ? entry_of_process(choice->pid) : std::nullopt;
    if (!entry || identity(choice->pid, choice->xid, *entry) != choice->id) return failure(kRestarted);
    if (operation == "close") {
      const Json* confirmed = json::member(request, "confirmed");
      if (!confirmed || !confirmed->is_boolean() || !confirmed->get<bool>()) return failure(kConfirmClose);
      // The whole application is asked to quit, as its own quit command would.
      if (::kill(choice->pid, SIGTERM) != 0) return failure(kDeclined);
      return success();
    }
    if (!x11_activate(choice->xid)) return failure(kNoForward);
    return success();
  }
  return failure(kUnknown);
}

}  // namespace

bool valid_window_instance(const char* identity_text, int32_t pid, uint32_t xid) {
  if (!identity_text || pid <= 0 || xid == 0 || !x11_capture_available()) return false;
  if (!process_alive(pid)) return false;
  auto entry = entry_of_process(pid);
  if (!entry || identity(pid, xid, *entry) != std::string_view(identity_text)) return false;
  auto window = x11_window(xid);
  return window && window->pid == pid;
}

}  // namespace corvanta::native

extern "C" char* kv_mac_app_command(const char* operation, const char* request) {
  using namespace corvanta;
  try {
    // A request that does not parse reads as an object without members.
    Json parsed = Json::object();
    if (request) {
      if (auto r = json::parse(request); r && r->is_object()) parsed = std::move(*r);
    }
    return native::reply_text(native::answer(operation ? operation : "", parsed));
  } catch (...) {
    return nullptr;
  }
}

extern "C" void kv_mac_app_free(char* reply) { std::free(reply); }

extern "C" bool kv_mac_valid_window_instance(const char* identity, int32_t pid, uint32_t window_number) {
  try {
    return corvanta::native::valid_window_instance(identity, pid, window_number);
  } catch (...) {
    return false;
  }
}
