#pragma once
// The karaoke panel's managed state; it gains the panel's state when the panel itself is built.

namespace corvanta {
struct KaraokeState {};
}  // namespace corvanta
