#pragma once
// The number rules the parser and the array scanner must agree on, so that both accept exactly
// the same texts.

#include <string_view>

namespace corvanta::json {

// Whether a number that matches the JSON grammar is at least 1 in magnitude: when it does not
// fit a double, that decides between refusing it (overflow) and reading it as zero (underflow).
bool magnitude_at_least_one(std::string_view number);

}  // namespace corvanta::json
