#pragma once
// The JSON value type of the whole program. Objects keep their members in the order they were
// built or read (typed records write their fields in declaration order); platform/json.hpp
// holds the parser, the readers, the writers and the canonical hash.

#include <nlohmann/json.hpp>

namespace corvanta {
using Json = nlohmann::ordered_json;
}
