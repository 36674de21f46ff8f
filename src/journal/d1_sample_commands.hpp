#pragma once
// The two synchronous commands of the sample journal: native_d1_sample_journal reads or patches
// the journal of one test context, native_d1_sample_identity names the running copy.

#include "shell/command.hpp"

namespace corvanta::d1_sample_journal {

void register_commands(command::Catalogue& catalogue);

}  // namespace corvanta::d1_sample_journal
