#pragma once
// The media library's commands, registered into the application's catalogue at assembly.

#include "shell/command.hpp"

namespace corvanta::media {

// native_media_initialize, native_media_info and native_media_resolve, all asynchronous: they
// touch the disk and may hash large files.
void register_commands(command::Catalogue& catalogue);

}  // namespace corvanta::media
