#pragma once
// Setup: the one-time step the shell runs on the main thread when its event loop is ready. It
// checks that the program and its embedded web application were built for the same profile,
// claims the local data, creates the producer window (or the recovery page in its place), and last
// installs the panic log. The first failing step ends the process with its message, before any
// producer window exists.

#include <functional>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"
#include "platform/result.hpp"
#include "shell/shell.hpp"

namespace corvanta::app {

// The embedded web application's lookup: a path it does not hold answers its HTML entry page.
using AssetLookup = std::function<shell::Asset(std::string_view path)>;

Status setup_app(AppHandle& app, const std::vector<shell::WindowConfig>& windows, const AssetLookup& assets);

}  // namespace corvanta::app
