#include "journal/sample_contexts.hpp"

#include <string_view>

#include "platform/json.hpp"

namespace corvanta::d1_sample_journal {

namespace {

struct Context {
  std::string_view origin, source_sha, copy_id;
};

bool matches(const Json& given, const Context& want) {
  const Json expected{{"origin", want.origin}, {"sourceSha", want.source_sha}, {"copyId", want.copy_id}};
  return given.is_object() && !json::has_duplicate_keys(given) && json::equal(given, expected);
}

}  // namespace

bool first_test_context(const Json& c) {
  return matches(c, {"https://sample-d.corvanta-test.example", "053b55b25257ccfe35d61201c70f2e73d87271e3", "sample-d"});
}
bool second_test_context(const Json& c) {
  return matches(c, {"https://sample-e.corvanta-test.example", "fd54a2edb44e21344d8644dc28b9c26eb6a9762d", "sample-e"});
}
bool third_test_context(const Json& c) {
  return matches(c, {"https://sample-f.corvanta-test.example", "28c465c2bd5012ef783ac3c18c8638720e6aebdc", "sample-f"});
}
bool fourth_test_context(const Json& c) {
  return matches(c, {"https://sample-g.corvanta-test.example", "0b0e8d3e6692033de1e4b434f4ede86fbb9d576a", "sample-g"});
}

}  // namespace corvanta::d1_sample_journal
