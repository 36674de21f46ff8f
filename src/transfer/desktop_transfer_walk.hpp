#pragma once
// The media-folder walk of a desktop transfer: every media or question file of the media folder
// that no given item already sends becomes one more item, guessed from its path (game, kind of
// folder, media or source document) and marked for the operator's review. Only names and types
// are read, never file content; links and hidden names are skipped, and a folder tree too deep or
// too large for one transfer refuses the whole walk.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "transfer/desktop_transfer_request.hpp"

namespace corvanta::desktop_transfer {

inline constexpr std::string_view kTooManyFiles =
    "Too many files for one transfer. Select games or saved playlists to narrow the scope.";
inline constexpr std::string_view kReviewReason = "Review the destination for this local file.";
inline constexpr std::string_view kUnassignedRole = "unassigned local file";
inline constexpr std::string_view kPrefixNotFound = "prefix not found";
inline constexpr std::size_t kMaxWalkDepth = 32;
inline constexpr std::size_t kMaxItems = 20'000;
inline constexpr std::size_t kMaxTitleChars = 160;

enum class FileClass { none, image, audio, question, video };
// By the lower-case extension (without the dot); none for every extension not accepted.
FileClass classify_extension(std::string_view lower_extension);

// The game a compact path (lower case, no spaces, '_' or '-') belongs to; "general" for none.
std::string_view game_for(std::string_view compact);
// The folder of the content manager a file belongs in.
std::string_view folder_for(std::string_view compact, FileClass cls);

// SHA-256 of the text's UTF-8 bytes, 64 lower-case hex digits.
std::string hash_text(std::string_view text);

// At most `max_chars` code points of `text`, never cutting one in two.
std::string cut_chars(std::string_view text, std::size_t max_chars);

// Lists `folder` (recursively) below `media_folder`, appending one review item per accepted file
// whose canonical path is not in `included`. `games` empty admits every game.
Status walk_managed(const std::string& media_folder, const std::string& folder, std::vector<Source>& items,
                    const std::vector<std::string>& games, const std::set<std::string>& included,
                    std::size_t depth);

}  // namespace corvanta::desktop_transfer
