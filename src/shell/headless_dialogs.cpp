// The headless shell's dialogs and hand-offs to the desktop. A dialog is a line, answered by the
// next answer a script queued with the dialog-answers op (the asking thread waits for it); an
// address or folder to open is a line, answered as opened.

#include <thread>

#include "shell/dispatch.hpp"
#include "shell/headless_internal.hpp"
#include "shell/headless_protocol.hpp"

namespace corvanta::shell {

using namespace headless;

namespace {

std::string_view dialog_kind(DialogRequest::Kind k) {
  switch (k) {
    case DialogRequest::Kind::OpenFile: return "open-file";
    case DialogRequest::Kind::OpenFiles: return "open-files";
    case DialogRequest::Kind::OpenFolder: return "open-folder";
    case DialogRequest::Kind::SaveFile: return "save-file";
  }
  // Reached only by a value outside the four enumerators, so the function still returns a word for
  // it.
  return "open-file";
}

}  // namespace

Result<DialogAnswer> HeadlessShell::dialog(const DialogRequest& request) {
  // The answer comes from the dialog-answers op, which runs as a task on the main thread. Waiting
  // here on that same thread would keep the op from running, so the call is refused before a line
  // is printed.
  if (std::this_thread::get_id() == impl_->main_thread.load())
    return fail(std::string(dispatch::kDialogOnMainThread));
  Json filters = Json::array();
  for (const auto& [name, extensions] : request.filters) {
    Json f = Json::object();
    f["name"] = name;
    f["extensions"] = extensions;
    filters.push_back(std::move(f));
  }
  Json body = Json::object();
  body["kind"] = dialog_kind(request.kind);
  body["title"] = request.title;
  body["defaultPath"] = optional_json(request.default_path);
  body["filters"] = std::move(filters);
  body["parent"] = optional_json(request.parent);
  Json line = Json::object();
  line["dialog"] = std::move(body);
  auto s = TRY(impl_->state.lock(kPoisoned));
  // Checked under the lock that stop() takes to set the flag, so a dialog asked after the stop
  // prints no line.
  if (s->stopped) return fail(std::string(dispatch::kStopped));
  if (!impl_->out->line(line)) return fail("The dialog text is not valid UTF-8.");
  // The wait lets go of the lock while it sleeps, which is what allows op_dialog_answers to queue
  // an answer. The condition is tested first, so an answer queued before the dialog was asked is
  // taken at once.
  impl_->changed.wait(s.native(), [&] { return s->stopped || !s->answers.empty(); });
  // An answer already queued still counts when the shell stops; the stopped error is given only
  // when there is none to take.
  if (s->answers.empty()) return fail(std::string(dispatch::kStopped));
  DialogAnswer answer = std::move(s->answers.front());
  s->answers.pop_front();
  return answer;
}

Status HeadlessShell::open_url(std::string_view url) {
  Json j = Json::object();
  j["open-url"] = url;
  // line() is false only for text that is not UTF-8, so a failed write to the stream still answers
  // ok here.
  if (!impl_->out->line(j)) return fail(std::string(headless_protocol::kAddressNotText));
  return ok();
}

Status HeadlessShell::open_external(std::string_view url) {
  Json j = Json::object();
  j["open-external"] = url;
  if (!impl_->out->line(j)) return fail(std::string(headless_protocol::kAddressNotText));
  return ok();
}

Status HeadlessShell::open_folder(std::string_view path) {
  Json j = Json::object();
  j["open-folder"] = path;
  if (!impl_->out->line(j)) return fail("The folder path is not valid UTF-8 text.");
  return ok();
}

}  // namespace corvanta::shell
