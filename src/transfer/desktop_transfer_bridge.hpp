#pragma once
// The desktop transfer bridge: a small HTTP server on 127.0.0.1 through which the hosted content
// manager, running in the operator's browser, pulls exactly the prepared transfer. A page from
// the internet calls it, so every request must come from the content manager's origin, name this
// server as its Host (a rebinding page names another), and carry the connection code the operator
// typed as its bearer token; only then does it get the manifest, parts of the approved files
// (each re-checked, without following a final link, to be the very file hashed at preparation:
// its device, inode, size and modification time), or leave a progress report for the producer
// console.
//
// One bridge at a time, with a thread of its own that serves one request at a time and ends on
// disconnect (which joins it, so the port is closed when disconnect returns), after 24 hours, or
// when its server fails. A prepared transfer serves one connection; the bridge's end removes its
// staging folder.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace corvanta::desktop_transfer {

inline constexpr std::string_view kTransferBusy = "Transfer busy";
inline constexpr std::string_view kScanFirst = "Scan content before connecting";
inline constexpr std::string_view kLocalAddressUnavailable = "Local address unavailable";
inline constexpr std::string_view kWaitingMessage = "Open Content Manager and enter the connection code.";
inline constexpr std::string_view kClosedMessage = "Connection closed. Scan again to resume.";
inline constexpr std::string_view kUnknownRequest = "Unknown transfer request";
inline constexpr std::string_view kProgressTooLarge = "Progress update too large";
inline constexpr std::string_view kInvalidChunk = "Invalid chunk request";
inline constexpr std::string_view kNotApproved = "File is not in the approved manifest";
inline constexpr std::string_view kInvalidPart = "Invalid part";
inline constexpr std::string_view kPartExceedsFile = "Part exceeds file";
inline constexpr std::string_view kFileOffline = "File is missing or its drive is offline";
inline constexpr std::string_view kSourceChanged = "Source file changed. Rescan before uploading a new version.";

inline constexpr std::uint64_t kPartBytes = 8'388'608;
inline constexpr std::size_t kMaxProgressBytes = 16'384;
inline constexpr std::chrono::milliseconds kReceiveWait{500};
inline constexpr std::chrono::seconds kMaxLifeWholeSeconds{86'399};

// The content manager's https origin: the compiled-in one, or a test build's
// CORVANTA_TEST_CONTENT_MANAGER_ORIGIN.
std::string content_manager_origin();

// The clock the bridge measures its life by; tests move it. Empty: the steady clock.
using BridgeClock = std::function<std::chrono::steady_clock::time_point()>;
void set_bridge_clock(BridgeClock clock);

// Shared between the slot and the bridge thread.
struct Bridge {
  std::atomic<bool> stop{false};
  Guarded<Json> status;
  std::function<void()> wake;  // makes the thread's wait for a request return at once
  std::thread thread;

  Bridge() = default;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  // Stops the thread and waits for it, so that no bridge outlives its owner.
  ~Bridge();
};

inline Guarded<std::unique_ptr<Bridge>> BRIDGE;

// {code, port, url}: takes the prepared transfer and starts a new bridge on it.
Result<Json> native_transfer_connect();
Result<Json> native_transfer_status();
// Takes the bridge out of the slot and stops it; the port is closed when this returns.
Status native_transfer_disconnect();

// Equal texts, in a time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace corvanta::desktop_transfer
