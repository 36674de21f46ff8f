// Downloads: WebKit never writes a file for a page. Nothing the program shows asks it to (the
// program's own downloads go through its HTTP client, into places it names), and what a page can
// start (an answer marked to be saved, a link with a download attribute, clicked or not) would
// land in the user's folders, over a file of the same name, without a word to the producer. So
// an answer to be saved is refused as it arrives, and every download that starts anyway is
// cancelled at once, before WebKit has picked a place for it.

#include "shell_webkit/webkit_internal.hpp"
#include "shell_webkit/webkit_test_hooks.hpp"

namespace corvanta::shell::webkit {
namespace {

void trace_refused(const std::string& label, const std::string& url, std::string_view how) {
  if (!trace_enabled()) return;
  Json j = Json::object();
  j["label"] = label;
  j["url"] = url;
  j["how"] = how;
  trace("download-refused", std::move(j));
}

gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer) {
  // Handled without a destination: WebKit's own choice of a file in the user's folders never runs.
  webkit_download_cancel(download);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* impl = static_cast<WebKitShell::Impl*>(data);
  webkit_download_set_allow_overwrite(download, FALSE);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const std::string url = request ? text_of(webkit_uri_request_get_uri(request)) : std::string();
  WebKitWebView* view = webkit_download_get_web_view(download);
  WebWindow* w = view ? impl->find_view(view) : nullptr;
  webkit_download_cancel(download);
  trace_refused(w ? w->label : std::string(), url, "started");
}

}  // namespace

void refuse_downloads(WebKitWebContext* context, WebKitShell::Impl* impl) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), impl);
}

bool response_shown(const WebWindow& w, WebKitResponsePolicyDecision* decision) {
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (webkit_response_policy_decision_is_mime_type_supported(decision) &&
      !(disposition && is_attachment(disposition)))
    return true;
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
  trace_refused(w.label, request ? text_of(webkit_uri_request_get_uri(request)) : std::string(), "response");
  return false;
}

}  // namespace corvanta::shell::webkit
