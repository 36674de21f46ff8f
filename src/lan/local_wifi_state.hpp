#pragma once
// The Local Wi-Fi server's managed state, corvanta::LocalWifiState: see lan/local_wifi.hpp.

#include "lan/local_wifi.hpp"
