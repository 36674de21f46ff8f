#pragma once
// The Local Wi-Fi server's managed state: no show is active until the server is built and started.

namespace corvanta {
struct LocalWifiState {};
}  // namespace corvanta
