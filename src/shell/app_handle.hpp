#pragma once
// The application handle that command handlers, events and tasks receive: the shell, the
// compiled-in identity, the desktop folders and the managed states. Managed states are registered
// once at start-up, in a fixed order, and live until the process ends.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/result.hpp"
#include "shell/shell.hpp"

namespace corvanta {

struct AppIdentity {
  std::string identifier;                  // e.g. com.corvanta.desktop
  std::optional<std::string> product_name;  // e.g. Corvanta
  std::string version;                     // e.g. 0.2.496
};

class AppHandle {
 public:
  AppHandle(shell::Shell& shell, AppIdentity identity)
      : shell_(shell), identity_(std::move(identity)) {}
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  shell::Shell& shell() { return shell_; }
  const AppIdentity& identity() const { return identity_; }

  // The shell's per-application data folder ($XDG_DATA_HOME/<identifier>); not created here.
  Result<std::string> app_data_dir() const;
  Result<std::string> documents_dir() const;

  template <class S>
  void manage(std::shared_ptr<S> state) {
    states_[std::type_index(typeid(S))] = state;
    order_.push_back(std::type_index(typeid(S)));
  }
  // Registered states only: asking for one that was never registered is a programming error.
  template <class S>
  S& state() const {
    auto it = states_.find(std::type_index(typeid(S)));
    if (it == states_.end()) throw std::logic_error("managed state not registered");
    return *std::any_cast<const std::shared_ptr<S>&>(it->second);
  }
  template <class S>
  bool has_state() const {
    return states_.contains(std::type_index(typeid(S)));
  }
  const std::vector<std::type_index>& state_order() const { return order_; }

 private:
  shell::Shell& shell_;
  AppIdentity identity_;
  std::map<std::type_index, std::any> states_;
  std::vector<std::type_index> order_;
};

}  // namespace corvanta
