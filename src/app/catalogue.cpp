#include "app/catalogue.hpp"

#include "app/router.hpp"

namespace corvanta::app {

command::Catalogue build_catalogue() {
  command::Catalogue catalogue;
  register_router_commands(catalogue);
  return catalogue;
}

}  // namespace corvanta::app
