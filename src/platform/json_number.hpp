#pragma once
// The number rules the parser and the array scanner must agree on, so that both accept exactly
// the same texts.

#include <string>
#include <string_view>

namespace corvanta::json {

// Whether a number that matches the JSON grammar is at least 1 in magnitude: when it does not
// fit a double, that decides between refusing it (overflow) and reading it as zero (underflow).
bool magnitude_at_least_one(std::string_view number);

// Appends a float as compact() writes it: the shortest digits that read back as `d`, in plain
// notation from 1e-5 up to 1e16 and with an exponent beyond, always with a fraction or an
// exponent; null for what JSON cannot spell.
void append_float(std::string& out, double d);

}  // namespace corvanta::json
