#pragma once
// The system file chooser shared by every command that lets the operator point at one existing
// file (package import, replacement files, locating a show file). No type filter: each caller
// checks the file itself. The call blocks its thread until the panel closes, so it never runs on
// the main thread.
//
// On macOS the panel is `/usr/bin/osascript -e <kChooserScript> <prompt> [<start folder>]`, whose
// output is the chosen POSIX path and a line feed, or an empty line when cancelled. Elsewhere it is
// the shell's open-file dialog with the prompt as its title. Either way the answer goes through
// accept_answer: one final line feed removed, nothing left = cancelled, otherwise it must begin
// with "/" and name an existing regular file (links followed), taken as raw bytes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "shell/app_handle.hpp"

namespace corvanta::mac_media_picker {

inline constexpr std::string_view kChooserScript =
    "on run argv\n"
    "    activate\n"
    "    try\n"
    "        set promptText to item 1 of argv\n"
    "        if (count of argv) > 1 then\n"
    "            set startFolder to POSIX file (item 2 of argv) as alias\n"
    "            set picked to choose file with prompt promptText default location startFolder\n"
    "        else\n"
    "            set picked to choose file with prompt promptText\n"
    "        end if\n"
    "        return POSIX path of picked\n"
    "    on error number -128\n"
    "        return \"\"\n"
    "    end try\n"
    "end run";

inline constexpr std::string_view kChooserProgram = "/usr/bin/osascript";
// The failures of the chooser program are the system's to word, so they name no platform; the
// refusal of what was chosen is the fixed sentence the web application knows, platform and all.
inline constexpr std::string_view kCannotStartPrefix = "Could not open the file chooser: ";
inline constexpr std::string_view kChooserFailed =
    "The file chooser could not be opened. Close any open file panels and try again.";
inline constexpr std::string_view kChosenUnusable = "The selected file could not be opened on this Mac.";

// The start folder, only when it names an existing directory (links followed).
std::optional<std::string> usable_start(const std::optional<std::string>& start_folder);

// The osascript argument vector: "-e", the script, the prompt, and the usable start folder.
std::vector<std::string> osascript_arguments(std::string_view prompt, const std::optional<std::string>& start_folder);

// What the panel printed, as the chooser's outcome: the path, nothing (cancelled) or kChosenUnusable.
Result<std::optional<std::string>> accept_answer(std::string_view printed);

// The chosen file, nothing when cancelled, or an error sentence.
Result<std::optional<std::string>> choose(AppHandle& app, std::string_view prompt,
                                          const std::optional<std::string>& start_folder);

}  // namespace corvanta::mac_media_picker
