#pragma once
// Saving a text file the web application built (a game backup, a recording, a performance
// history, a roster transfer) where the operator chooses. The contents are written to a hidden
// ".corvanta-<uuid>.tmp" created exclusively beside the chosen file, synced, renamed over it and
// the folder synced: the chosen name only ever holds the old file or the whole new one, and after
// any failure the temporary file is gone.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"

namespace corvanta::game_backup {

struct TextFileKind {
  std::string_view title;
  std::string_view filter;
  std::string_view extension;  // without its dot; the chosen path must carry it (ASCII case ignored)
};

// "Choose a .<extension> file."
std::string wrong_extension(std::string_view extension);

// Writes `contents` onto `path` as described above (no dialog).
Status write_text_file(const std::string& path, std::string_view contents);

// The dialog, the extension check and the write, on the calling thread: the saved path, nothing
// when cancelled, or an error text.
Result<std::optional<std::string>> save_text_file(AppHandle& app, std::string_view filename, std::string_view contents,
                                                  const TextFileKind& kind);

// The rules of one save command, checked before any dialog: the message for a refused window or
// input, else the kind of file to save.
Result<TextFileKind> check_save(std::string_view command, std::string_view window, std::string_view filename,
                                std::string_view contents);

// native_save_game_backup, native_save_design_recording, native_save_performance_trace,
// native_save_throngwire_transfer: asynchronous; the dialog and the write in one blocking task.
void register_commands(command::Catalogue& catalogue);

}  // namespace corvanta::game_backup
