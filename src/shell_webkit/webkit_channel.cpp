// The desktop shell's pages: the web view of each window, where its main frame may go, the
// command channel between a page and the router (webkit_bridge.hpp gives the wire), the events
// sent to pages and the scripts evaluated in them.

#include <algorithm>

#include <fmt/format.h>

#include "platform/failpoint.hpp"
#include "platform/text.hpp"
#include "shell/dispatch.hpp"
#include "shell_webkit/webkit_bridge.hpp"
#include "shell_webkit/webkit_internal.hpp"
#include "shell_webkit/webkit_test_hooks.hpp"

namespace corvanta::shell {

using webkit::text_of;
using webkit::WebWindow;
using Impl = WebKitShell::Impl;

namespace {

constexpr std::string_view kNotForThisPage = "Commands are not available to this page.";

void add_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// WebKit turns call payloads and script results into values of one shared script context, which
// it drops and rebuilds after a few idle seconds unless someone else holds it. The shell holds it
// for its whole life: no script engine is torn down and rebuilt between a show's calls, and that
// teardown never runs mid-show (in sanitizer builds it trips the type checks on the engine's own
// objects, which are built without type information).
JSCContext* g_kept_context = nullptr;

void keep_context(JSCContext* context) {
  if (context && !g_kept_context) g_kept_context = JSC_CONTEXT(g_object_ref(context));
}

void on_evaluated(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) {
    keep_context(jsc_value_get_context(value));
    g_object_unref(value);
  }
  if (error) g_error_free(error);
}

void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, on_evaluated, nullptr);
}

// Answers a call with one JSON reply text.
void send_reply(JSCContext* context, WebKitScriptMessageReply* reply, const std::string& text) {
  JSCValue* answer = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
}

std::string message_text(JSCValue* value) {
  if (!jsc_value_is_string(value)) return "";
  char* s = jsc_value_to_string(value);
  std::string text = text_of(s);
  g_free(s);
  return text;
}

void trace_refused(const std::string& label, const std::string& cmd, std::string_view reason) {
  Json j = Json::object();
  j["label"] = label;
  j["cmd"] = cmd;
  j["accepted"] = false;
  j["reason"] = reason;
  webkit::trace("call", std::move(j));
}

void trace_accepted(const std::string& label, const webkit::ChannelMessage& message) {
  if (!webkit::trace_enabled()) return;
  Json j = Json::object();
  j["label"] = label;
  j["cmd"] = message.command;
  if (const Json* args = std::get_if<Json>(&message.payload)) {
    j["args"] = *args;
  } else {
    j["bytes"] = std::get<Bytes>(message.payload).size();
  }
  Json headers = Json::object();
  for (const auto& [k, v] : message.headers) headers[k] = v;
  j["headers"] = std::move(headers);
  j["accepted"] = true;
  webkit::trace("call", std::move(j));
}

void trace_answer(const std::string& label, const std::string& cmd, bool ok, const Json& v) {
  if (!webkit::trace_enabled()) return;
  Json j = Json::object();
  j["label"] = label;
  j["cmd"] = cmd;
  j["ok"] = ok;
  j[ok ? "value" : "error"] = v;
  webkit::trace("answer", std::move(j));
}

// --- WebKit signal handlers; each looks its window up again, so a signal that arrives while a
// window is being taken down finds nothing and does nothing. ----------------------------------

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebWindow* w = impl->find_view(view);
  if (!w) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (impl->navigation_allowed(*w, decision, type)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebWindow* w = impl->find_view(view);
  if (!w) return;
  std::string uri = text_of(webkit_web_view_get_uri(view));
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      w->main_load_refused = false;  // another load: its refusal is said again
      impl->check_main_frame(*w, false);
      break;
    case WEBKIT_LOAD_REDIRECTED:
      impl->check_main_frame(*w, false);
      break;
    case WEBKIT_LOAD_COMMITTED:
      w->shows_app_page = webkit::origin_of(uri) == webkit::kAppOrigin;
      impl->check_main_frame(*w, true);
      break;
    case WEBKIT_LOAD_FINISHED: {
      Json j = Json::object();
      j["label"] = w->label;
      j["url"] = uri;
      webkit::trace("page-loaded", std::move(j));
      break;
    }
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // Pages never open windows of their own: the program opens every window by label.
  return nullptr;
}

void on_view_close(WebKitWebView* view, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (WebWindow* w = impl->find_view(view))
    impl->push([impl, label = w->label] { impl->close_requested(label); });
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  // A crashed page would leave a blank window on the projector: load it again, a few times, so a
  // page that crashes at every load does not spin.
  WebWindow* w = static_cast<Impl*>(data)->find_view(view);
  if (!w || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || w->reloads >= 3) return;
  ++w->reloads;
  webkit_web_view_reload(view);
}

gboolean on_script_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  for (auto& w : impl->windows) {
    if (w->content == content) {
      impl->on_message(*w, value, reply);
      return TRUE;
    }
  }
  send_reply(jsc_value_get_context(value), reply, webkit::reply_text(false, Json(kNotForThisPage)));
  return TRUE;
}

}  // namespace

// --- views ------------------------------------------------------------------------------------

WebWindow* WebKitShell::Impl::find_view(WebKitWebView* view) {
  for (auto& w : windows)
    if (w->view == view) return w.get();
  return nullptr;
}

void WebKitShell::Impl::make_view(WebWindow& w, WebKitWebContext* context,
                                  const std::vector<std::string>& init_scripts) {
  w.content = webkit_user_content_manager_new();
  if (w.capability) {
    w.token = webkit::new_token();
    g_signal_connect(w.content, "script-message-with-reply-received::corvanta", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        w.content, std::string(webkit::kChannelName).c_str(), nullptr);
    add_script(w.content, webkit::bridge_script(w.token));
  }
  for (const auto& source : init_scripts) add_script(w.content, source);

  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", w.content, nullptr));
  w.view = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  // Sound cues and videos start from the producer's console, not from a click in that window.
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, failpoint::enabled);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), this);
}

// --- navigation -------------------------------------------------------------------------------

bool WebKitShell::Impl::navigation_allowed(WebWindow& w, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // The last word before a page is shown in the main frame, and the first at which WebKit says
    // which frame it is for: a page the window may not show never commits, so none of its scripts
    // runs, however far its load got before its start was seen.
    if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
      const std::string uri = request ? text_of(webkit_uri_request_get_uri(request)) : std::string();
      if (!main_frame_may_show(w, uri)) {
        refuse_main_frame(w, uri, true);
        return false;
      }
    }
    // Nothing is ever downloaded behind the producer's back: an answer is shown or dropped.
    return webkit::response_shown(w, response);
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = text_of(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (!w.refuse_new_windows && webkit::is_web_link(uri)) (void)shell.open_url(uri);
    return false;
  }
  // A window with a filter of its own goes only where it allows, in every frame: such a window
  // shows someone else's pages, and nothing of them is sent to the browser either.
  if (w.navigation_filter && !uri.empty() && !uri.starts_with("about:")) {
    if (w.navigation_filter(uri)) return true;
    Json j = Json::object();
    j["label"] = w.label;
    j["url"] = uri;
    webkit::trace("navigation-refused", std::move(j));
    return false;
  }
  // WebKit asks here for frames too and does not say which frame navigates: the main frame's own
  // rule is applied when its load starts (check_main_frame). Here only what no frame may load.
  const std::string scheme = text::ascii_lower(std::string_view(uri).substr(0, uri.find(':')));
  static constexpr std::string_view kFrameSchemes[] = {"about", "data", "blob", "https", "http",
                                                       "corvanta", "asset"};
  for (auto s : kFrameSchemes)
    if (scheme == s) return true;
  if (handlers)
    for (const auto& [name, handler] : handlers->schemes)
      if (scheme == name) return true;
  Json j = Json::object();
  j["label"] = w.label;
  j["url"] = uri;
  webkit::trace("navigation-refused", std::move(j));
  return false;
}

bool WebKitShell::Impl::main_frame_may_show(const WebWindow& w, const std::string& uri) const {
  // Without a filter the main frame shows its own origin's pages and nothing else: about:blank,
  // data:, blob: or file: would leave the window on a page without the channel or a way back.
  return w.navigation_filter ? uri.starts_with("about:") || w.navigation_filter(uri)
                             : webkit::stays_home(uri, w.home_origin);
}

void WebKitShell::Impl::refuse_main_frame(WebWindow& w, const std::string& uri, bool to_browser) {
  // Said once for each load, however many of its steps see it: the address asked for goes to the
  // browser once, and nothing the load's later steps report in its place does.
  if (w.main_load_refused) return;
  w.main_load_refused = true;
  Json j = Json::object();
  j["label"] = w.label;
  j["url"] = uri;
  webkit::trace("navigation-refused", std::move(j));
  if (to_browser && !w.navigation_filter && webkit::is_web_link(uri)) (void)shell.open_url(uri);
}

void WebKitShell::Impl::check_main_frame(WebWindow& w, bool committed) {
  std::string uri = text_of(webkit_web_view_get_uri(w.view));
  if (uri.empty() || main_frame_may_show(w, uri)) return;
  // The main frame stays on the origin the window was opened on; a web link goes to the browser.
  // WebKit asks the navigation policy for frames too without saying which frame navigates, so
  // the main frame's rule is applied here, once its load has begun, and again where its answer
  // is to be shown (the response policy), before anything of the page runs.
  if (!committed) {
    refuse_main_frame(w, uri, true);
    webkit_web_view_stop_loading(w.view);
    return;
  }
  // A page that is shown without an answer to decide on (about:blank, data:, blob:) is seen only
  // now. The address may be the page's own making by then, so it goes to no browser: back to the
  // page it left, which WebKit keeps in its page cache.
  refuse_main_frame(w, uri, false);
  if (webkit_web_view_can_go_back(w.view)) {
    webkit_web_view_go_back(w.view);
  } else {
    webkit_web_view_load_uri(w.view, w.home_address.c_str());
  }
}

// --- calls ------------------------------------------------------------------------------------

// A call is refused before the router sees it when the page is not of the app origin, the text
// is no call, the token is not the window's or the window lacks the capability; the trace says
// which.
void WebKitShell::Impl::on_message(WebWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(value);
  keep_context(context);
  auto message = webkit::read_message(message_text(value));
  const std::string cmd = message ? message->command : std::string();
  auto refuse = [&](const std::string& text, std::string_view reason) {
    send_reply(context, reply, webkit::reply_text(false, Json(text)));
    trace_refused(w.label, cmd, reason);
  };
  if (!w.shows_app_page) return refuse(std::string(kNotForThisPage), "origin");
  if (!message) return refuse(message.error(), "malformed");
  if (message->token != w.token) return refuse(std::string(kNotForThisPage), "token");
  if (auto refused = dispatch::refusal(handlers.get(), cmd, w.label)) return refuse(*refused, "capability");
  trace_accepted(w.label, *message);
  auto promise = reply_promise(context, reply, w.label, cmd);
  if (stopping.load()) {
    promise->reject(Json(std::string(dispatch::kStopped)));
    return;
  }

  Invocation invocation;
  invocation.command = cmd;
  invocation.payload = std::move(message->payload);
  invocation.headers = std::move(message->headers);
  invocation.window = w.label;
  invocation.promise = std::move(promise);
  // Called from a signal of WebKit's: nothing may unwind into it. The promise is rejected when
  // its last holder lets it go.
  try {
    dispatch::route(handlers.get(), std::move(invocation));
  } catch (const std::exception& e) {
    webkit::diagnose(fmt::format("the command {} failed: {}", cmd, e.what()));
  }
}

// The promise of one call, kept in the table of calls not yet answered: its answer goes back to
// the page on the main thread, whichever thread answers.
std::shared_ptr<Promise> WebKitShell::Impl::reply_promise(JSCContext* context, WebKitScriptMessageReply* reply,
                                                          std::string label, std::string cmd) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  PendingCall call{Json(nullptr), cmd, label};
  return replies.open(std::move(call), [this, reply, context, label = std::move(label), cmd = std::move(cmd)](
                                           bool ok, const Json& v) {
    std::string answer = webkit::reply_text(ok, v);
    trace_answer(label, cmd, ok, v);
    on_main_or_push([reply, context, answer] {
      send_reply(context, reply, answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
}

// --- events and scripts -----------------------------------------------------------------------

void WebKitShell::Impl::deliver_event(const std::string& event, const Json& payload,
                                      const std::optional<std::string>& to) {
  Json reached = Json::array();
  for (auto& w : windows) {
    if (!w->capability || !w->shows_app_page) continue;
    if (to && w->label != *to) continue;
    auto script = webkit::event_script(w->token, event, payload);
    if (!script) continue;
    evaluate(w->view, *script);
    reached.push_back(w->label);
  }
  if (webkit::trace_enabled()) {
    Json j = Json::object();
    j["event"] = event;
    j["to"] = to ? *to : std::string("*");
    j["payload"] = payload;
    j["windows"] = std::move(reached);
    webkit::trace("emit", std::move(j));
  }
}

Status WebKitShell::emit(std::string_view event, const Json& payload) {
  // The payload is checked here so that the caller hears of text that cannot be sent.
  if (!webkit::event_script("0", event, payload)) return fail(std::string(dispatch::kPayloadNotJson));
  impl_->on_main_or_push(
      [impl = impl_.get(), e = std::string(event), payload] { impl->deliver_event(e, payload, std::nullopt); });
  return ok();
}

Status WebKitShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  {
    std::lock_guard lock(impl_->registry.mutex);
    auto& list = impl_->registry.windows;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == label; });
    if (it == list.end()) return fail(dispatch::no_window(label));
    if (!it->second) return fail(dispatch::no_events(label));
  }
  if (!webkit::event_script("0", event, payload)) return fail(std::string(dispatch::kPayloadNotJson));
  impl_->on_main_or_push([impl = impl_.get(), e = std::string(event), payload, l = std::string(label)] {
    impl->deliver_event(e, payload, l);
  });
  return ok();
}

Status WebKitShell::eval(std::string_view label, std::string_view script) {
  if (!has_window(label)) return fail(dispatch::no_window(label));
  impl_->on_main_or_push([impl = impl_.get(), l = std::string(label), s = std::string(script)] {
    WebWindow* w = impl->find(l);
    if (!w) return;
    evaluate(w->view, s);
    Json j = Json::object();
    j["label"] = l;
    webkit::trace("eval", std::move(j));
  });
  return ok();
}

}  // namespace corvanta::shell
