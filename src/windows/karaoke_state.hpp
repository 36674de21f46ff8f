#pragma once
// The karaoke panel's managed state: the running session's public remote code (empty when none
// runs) and the viewer windows the session hid, in the order they were hidden, each once. One
// mutex around both; a command holds it for its whole action, so actions never interleave. Nothing
// of it is saved: quitting forgets a session.

#include <string>
#include <vector>

#include "platform/guarded.hpp"

namespace corvanta {

struct KaraokeState {
  struct Active {
    std::string code;
    std::vector<std::string> hidden_viewers;
  };
  Guarded<Active> active;
};

}  // namespace corvanta
