#pragma once
// The operator picks a local file to stand in for a show media item on this computer. The file is
// recorded in REPLACEMENTS under a fresh ticket "corva-replacement:<uuid v4>" with the size and
// modification time read right after the choice, so a later resolution can tell whether it is
// still the file that was picked. The answer names the ticket, never the path:
//   {"url": <ticket>, "name": <last path component, lossy UTF-8>, "size": <bytes>}

#include <cstddef>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"

namespace corvanta::media {

inline constexpr std::string_view kPickFromProducer = "Choose the replacement from Producer.";
inline constexpr std::string_view kPickPrompt = "Choose a replacement show file";
inline constexpr std::string_view kPickedUnreadable = "Could not read the selected file\u2019s details: ";
inline constexpr std::string_view kPickNonEmpty = "Choose a non-empty media file.";
inline constexpr std::string_view kPickMissingName = "Missing filename";
inline constexpr std::string_view kTooManyPicks = "Close other file reviews and choose the file again.";
inline constexpr std::size_t kMaxReplacements = 256;

// The blocking part: chooser, checks, ticket. JSON null when the operator cancelled.
Result<Json> pick_replacement(AppHandle& app);

// The command: refused for any window but "main" before any dialog; the rest on the blocking pool.
Result<Json> native_pick_replacement_media(AppHandle& app, std::string_view window);

void register_transfer_commands(command::Catalogue& catalogue);

}  // namespace corvanta::media
