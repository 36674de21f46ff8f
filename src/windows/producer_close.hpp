#pragma once
// Closing the producer window once the web application has answered the held close: the store
// closes first, then Local Wi-Fi stops, then the producer's companion windows go, the viewers too
// when asked, and the producer window last. The order lives here over plain callbacks so the
// command and its tests run the same steps; the shell supplies the real window registry.
//
// Once the store has closed there is no way back, so a window that fails to go does not stop the
// close: the remaining windows are still destroyed, `main` is always destroyed last, and the first
// failure is the reply. Leaving `main` open would show a producer page over a closed store.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace corvanta::producer_close {

inline constexpr std::string_view kProducerLabel = "main";
inline constexpr std::string_view kNotProducer = "Only Producer can close Producer and Viewer windows";

struct Steps {
  // The store's final flush and close; its error message is the reply, unchanged.
  std::function<Status()> close_store;
  // Stops Local Wi-Fi if it runs; reports nothing.
  std::function<void()> stop_local_wifi;
  // The labels of the open windows, in the registry's order.
  std::function<std::vector<std::string>()> open_windows;
  // Destroys one open window at once, without a close request that could be held.
  std::function<Status(std::string_view label)> destroy;
};

// The controls windows, the recovery check window and the hopper tool window; other tool windows,
// workshop outputs and the karaoke panel stay open.
bool is_companion(std::string_view label);

// Runs the close for a call from `caller`. A caller other than `main`, or a store that fails to
// close, changes nothing further: Local Wi-Fi keeps running and every window stays open.
Status finish(std::string_view caller, bool close_viewers, const Steps& steps);

}  // namespace corvanta::producer_close
