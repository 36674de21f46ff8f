#pragma once
// The sample-journal contexts of the four test copies that keep a sample journal: each copy's
// embedded web application must carry exactly this origin, source build and copy id, so one copy's
// journal can never be opened by another copy's pages.

#include "platform/json_value.hpp"

namespace corvanta::d1_sample_journal {

// True when `context` has exactly the keys "origin", "sourceSha" and "copyId" with this copy's values.
bool first_test_context(const Json& context);
bool second_test_context(const Json& context);
bool third_test_context(const Json& context);
bool fourth_test_context(const Json& context);

}  // namespace corvanta::d1_sample_journal
