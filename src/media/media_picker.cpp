/*
 * Asks for one file and vets the answer. choose drops an unusable start folder, shows the shell's
 * dialog and passes the first path to accept_answer; osascript_arguments applies the same start
 * folder rule to a command line.
 */
#include "media/media_picker.hpp"

#include "platform/fs.hpp"
#include "shell/shell.hpp"

namespace corvanta::mac_media_picker {

// An unusable folder is no error: the chooser just opens without one.
std::optional<std::string> usable_start(const std::optional<std::string>& start_folder) {
  if (!start_folder) return std::nullopt;
  auto st = fs::stat(*start_folder);
  if (!st || !st->exists || st->kind != fs::Kind::dir) return std::nullopt;
  return start_folder;
}

std::vector<std::string> osascript_arguments(std::string_view prompt, const std::optional<std::string>& start_folder) {
  std::vector<std::string> args{"-e", std::string(kChooserScript), std::string(prompt)};
  if (auto start = usable_start(start_folder)) args.push_back(*start);
  return args;
}

Result<std::optional<std::string>> accept_answer(std::string_view printed) {
  if (printed.ends_with('\n')) printed.remove_suffix(1);
  // Cancelling is a success holding no path, which callers must tell apart from a failure.
  if (printed.empty()) return std::optional<std::string>{};
  // The NUL test comes before stat, since a C path call would stop at that byte and check a
  // different, shorter name.
  if (printed.front() == '/' && printed.find('\0') == std::string_view::npos) {
    auto st = fs::stat(std::string(printed));
    if (st && st->exists && st->kind == fs::Kind::file) return std::optional<std::string>(std::string(printed));
  }
  return fail(std::string(kChosenUnusable));
}

Result<std::optional<std::string>> choose(AppHandle& app, std::string_view prompt,
                                          const std::optional<std::string>& start_folder) {
  shell::DialogRequest dialog;
  dialog.kind = shell::DialogRequest::Kind::OpenFile;
  dialog.title = std::string(prompt);
  dialog.default_path = usable_start(start_folder);
  auto answer = TRY(app.shell().dialog(dialog));
  if (!answer || answer->empty()) return std::optional<std::string>{};
  return accept_answer(answer->front());
}

}  // namespace corvanta::mac_media_picker
