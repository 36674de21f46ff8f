/*
 * Checks and carries out the saving of text files for four commands. A handler reads the file name
 * and contents, lets check_save refuse them or pick the kind of file, and then waits for one
 * blocking task that runs save_text_file. That function checks the path from the dialog again,
 * because the operator may have picked another name than the suggested one, and leaves the
 * replacement of the file to write_text_file. A saved file is answered with its path, a cancelled
 * dialog with JSON null.
 */
#include "releases/game_backup.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "releases/media_export_package.hpp"

namespace corvanta::game_backup {
namespace {

// Both limits are byte counts, 64 MiB and 2 MiB, and contents of exactly that size still pass. A
// game backup is held to neither.
constexpr std::size_t kRecordingLimit = 67'108'864;
constexpr std::size_t kTransferLimit = 2'097'152;

constexpr TextFileKind kGame{"Save game and settings", "Game JSON", "json"};
constexpr TextFileKind kRecording{"Export Vorozo Rezedere recording", "Recording JSON", "json"};
constexpr TextFileKind kPerformance{"Export show performance history", "Performance JSON", "json"};
constexpr std::string_view kTransferTitle = "Save Throngwire transfer";
constexpr TextFileKind kTransferJson{kTransferTitle, "Throngwire JSON", "json"};
constexpr TextFileKind kTransferCsv{kTransferTitle, "Roster CSV", "csv"};

// Slashes and spaces are refused with everything else outside the list. So is each non-ASCII
// character, since its UTF-8 bytes lie outside these ranges whether char is signed or not.
bool ascii_name(std::string_view name, bool underscore) {
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || (underscore && c == '_');
    if (!plain) return false;
  }
  return true;
}

// The window is judged first, so a wrong window gets its own message even when the name or size is
// bad too. Prefix and ending are matched with case: a name ending in ".JSON" is refused.
Result<TextFileKind> json_export(std::string_view window, std::string_view wrong_window, std::string_view filename,
                                 std::string_view contents, std::string_view prefix, std::string_view invalid,
                                 const TextFileKind& kind) {
  if (window != "main") return fail(std::string(wrong_window));
  if (!filename.starts_with(prefix) || !filename.ends_with(".json") || !ascii_name(filename, false) ||
      contents.size() > kRecordingLimit)
    return fail(std::string(invalid));
  return kind;
}

}  // namespace

std::string wrong_extension(std::string_view extension) { return fmt::format("Choose a .{} file.", extension); }

// A command that matches none of the first three names falls through to the transfer rules, so a
// command added to register_commands needs a branch of its own here.
Result<TextFileKind> check_save(std::string_view command, std::string_view window, std::string_view filename,
                                std::string_view contents) {
  if (command == "native_save_game_backup") {
    if (window != "main") return fail("Save the game from Producer.");
    // Only the ending and the separators matter, so "-Game.json" alone passes, and so do spaces,
    // underscores and brackets.
    if (!filename.ends_with("-Game.json") || filename.find_first_of("/\\") != std::string_view::npos)
      return fail("Invalid game backup filename.");
    return kGame;
  }
  if (command == "native_save_design_recording")
    return json_export(window, "Export the recording from Producer.", filename, contents, "Corvanta-Design-Analyzer-",
                       "Invalid Vorozo Rezedere export.", kRecording);
  if (command == "native_save_performance_trace")
    return json_export(window, "Export performance history from Producer.", filename, contents,
                       "Corvanta-Performance-", "Invalid performance history export.", kPerformance);
  // native_save_throngwire_transfer: the scoreboard editor may save a roster too.
  if (window != "main" && window != "corva-score-editor") return fail("Save the transfer from Producer.");
  // Size, prefix and characters come before the extension: a small "throngwire-a.txt" gets the
  // message about the extension, one over 2 MiB the general message.
  if (contents.size() > kTransferLimit || !filename.starts_with("throngwire-") || !ascii_name(filename, true))
    return fail("Invalid Throngwire transfer.");
  if (filename.ends_with(".json")) return kTransferJson;
  if (filename.ends_with(".csv")) return kTransferCsv;
  return fail("Choose a Throngwire JSON or CSV file.");
}

Status write_text_file(const std::string& path, std::string_view contents) {
  const std::string folder = fs::parent_dir(path);
  // The temporary file lies in the target's own folder because a rename works only within one file
  // system.
  const std::string temporary = paths::join(folder, ".corvanta-" + uuid::new_v4() + ".tmp");
  fs::Fs& f = fs::current();
  fs::File out = TRY(f.open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  Status written = f.write_all(out, contents);
  // The bytes must be on disk before the rename, or a power cut could leave the chosen name on an
  // incomplete file.
  if (written) written = f.fsync(out);
  // The file is closed even after a failed write. The first error is the one reported, so a close
  // error counts only when writing and syncing went well.
  Status closed = f.close(out);
  if (written && !closed) written = std::move(closed);
  if (written) written = f.rename(temporary, path);
  if (!written) {
    (void)f.unlink(temporary);
    return written;
  }
  // Without this the rename itself may not survive a power cut, and neither file would be there.
  return fs::sync_dir(folder);
}

Result<std::optional<std::string>> save_text_file(AppHandle& app, std::string_view filename, std::string_view contents,
                                                  const TextFileKind& kind) {
  shell::DialogRequest dialog;
  dialog.kind = shell::DialogRequest::Kind::SaveFile;
  dialog.title = std::string(kind.title);
  dialog.default_path = std::string(filename);
  dialog.filters = {{std::string(kind.filter), {std::string(kind.extension)}}};
  auto answer = TRY(app.shell().dialog(dialog));
  // No answer and an empty list both count as a cancelled dialog, which is a success without a
  // value and not an error.
  if (!answer || answer->empty()) return std::optional<std::string>{};
  const std::string path = answer->front();
  // A zero byte is refused because system calls end a path there and would act on a shorter name.
  if (!path.starts_with('/') || path.find('\0') != std::string::npos)
    return fail(std::string(media::kNotLocalPath));
  const auto name = paths::file_name(path).value_or("");
  // A name without an extension is refused like a wrong one; "Quiz-Game.JSON" passes for "json".
  const auto parts = paths::split_name(name);
  if (!parts.extension || !utf8::valid(*parts.extension) || !text::iequals_ascii(*parts.extension, kind.extension))
    return fail(wrong_extension(kind.extension));
  TRY(write_text_file(path, contents));
  return std::optional<std::string>(path);
}

void register_commands(command::Catalogue& catalogue) {
  for (std::string_view name : {"native_save_game_backup", "native_save_design_recording",
                                "native_save_performance_trace", "native_save_throngwire_transfer"}) {
    catalogue.add(std::string(name), command::Kind::Async, [](command::Call& call) -> Result<Json> {
      const std::string filename = TRY(call.arg<std::string>("filename"));
      const std::string contents = TRY(call.arg<std::string>("contents"));
      const TextFileKind kind = TRY(check_save(call.name(), call.window(), filename, contents));
      AppHandle& app = call.app();
      // The task borrows the handler's locals by reference, so the handler has to wait in
      // task.get() before they go out of scope.
      auto task = async::Runtime::get().blocking([&] { return save_text_file(app, filename, contents, kind); });
      std::optional<std::string> saved;
      // Errors of the save itself arrive inside the Result. The exception stands for a task that
      // ended without delivering one, such as a broken promise.
      try {
        saved = TRY(task.get());
      } catch (const std::future_error& e) {
        return fail(fmt::format("The save task did not finish: {}", e.what()));
      }
      return saved ? Json(*saved) : Json(nullptr);
    });
  }
}

}  // namespace corvanta::game_backup
