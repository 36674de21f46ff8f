#pragma once
// The local games' managed state. It holds nothing yet on this computer: no game application can be
// controlled and no local web game has been opened.

namespace corvanta {
struct LocalGameState {};
}  // namespace corvanta
