#pragma once
// The cloud commands: the transfer registry's two, the upload and the source description.

#include "shell/command.hpp"

namespace corvanta::cloud_upload {

void register_commands(command::Catalogue& catalogue);

}  // namespace corvanta::cloud_upload
