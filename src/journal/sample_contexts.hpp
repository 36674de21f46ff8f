#pragma once
// The test contexts of the sample journal, compiled in: four bound to the four test copies that
// keep a sample journal (each copy's embedded web application must carry exactly its origin,
// source build and copy id, so one copy's journal can never be opened by another copy's pages),
// eight bound to no copy, and the generic form of the shared test deployments, which names no
// copy at all.

#include <array>
#include <string_view>

#include "platform/json_value.hpp"

namespace corvanta::d1_sample_journal {

// True when `context` has exactly the keys "origin", "sourceSha" and "copyId" with this copy's values.
bool first_test_context(const Json& context);
bool second_test_context(const Json& context);
bool third_test_context(const Json& context);
bool fourth_test_context(const Json& context);

// The application identifiers of the four bound copies, paired with their contexts.
struct BoundCopy {
  std::string_view identifier;
  bool (*context)(const Json&);
};
const std::array<BoundCopy, 4>& bound_copies();

// One of the eight compiled-in contexts that no copy is bound to.
bool unbound_context(const Json& context);
// The eight unbound contexts, for tests and tools that must name one.
Json unbound_context_value(std::size_t index);
inline constexpr std::size_t kUnboundContexts = 8;

// The generic form: exactly "sourceSha" (40 digits 0-9a-f) and "origin" (at most 255
// characters, this prefix, this host suffix, and only a-z 0-9 . - after "https://").
inline constexpr std::string_view kGenericOriginPrefix = "https://d1-generic-sample-";
inline constexpr std::string_view kGenericHostSuffix = ".d1-test.dev";
inline constexpr std::size_t kGenericOriginMax = 255;
bool generic_context(const Json& context);

}  // namespace corvanta::d1_sample_journal
