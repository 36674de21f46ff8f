#pragma once
// Window events, run events, the producer close and the second launch. Neither closing the producer
// window nor quitting happens before the local store has closed cleanly: a store that fails to
// close keeps the program and its windows alive, so no unsaved change is lost. The store's close
// fails only while changes it accepted cannot be written (its health's lastError then says what
// to do); a file it cannot read or a commit it could not confirm, with nothing unsaved, holds
// nothing.

#include <optional>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/shell.hpp"

namespace corvanta::app {

void on_window_event(AppHandle& app, shell::WindowEvent& event);
void on_run_event(AppHandle& app, shell::ExitRequest& request);
// Brings `main` forward, or reopens the writer and rebuilds `main` from this callback's own copy
// of the window definitions.
void on_second_instance(AppHandle& app, const std::vector<shell::WindowConfig>& windows);

// Both run on the blocking pool.
void close_producer_task(AppHandle& app);
void exit_after_store_close(AppHandle& app, std::optional<int> code);

// The path of a page address without its trailing "/" characters ("/producer/" -> "/producer").
std::string page_path(std::string_view url);

}  // namespace corvanta::app
