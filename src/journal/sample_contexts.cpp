/*
 * Decides whether a JSON context is one of the compiled-in test contexts or fits the generic form.
 * The bound and unbound checks share one path: a Context is turned into JSON by value_of and
 * compared whole by matches. bound_copies pairs each application identifier with its own check, so
 * a caller can pick the check by identifier. generic_context compares with no table and tests the
 * shape of the two members instead.
 */
#include "journal/sample_contexts.hpp"

#include <string>

#include "platform/json.hpp"

namespace corvanta::d1_sample_journal {

namespace {

// The views point at string literals, which live for the whole program, so the table can be
// constexpr and nothing needs to own the text.
struct Context {
  std::string_view origin, source_sha, copy_id;
};

// These three keys are the exact set a context must have; changing one here changes what every
// bound and unbound check accepts.
Json value_of(const Context& c) {
  return Json{{"origin", c.origin}, {"sourceSha", c.source_sha}, {"copyId", c.copy_id}};
}

// Repeated keys are refused before the comparison, so a context that gives "origin" twice does not
// match even when one of the values is right.
bool matches(const Json& given, const Context& want) {
  return given.is_object() && !json::has_duplicate_keys(given) && json::equal(given, value_of(want));
}

// Shared test deployments that any copy outside the four bound ones may use.
constexpr std::array<Context, kUnboundContexts> kUnbound{{
    {"https://d1-unbound-01-c5ea71554c774daf7fab320fc347.sample-pool.corvanta-test.example",
     "6669fb1fca2bfc7e52b5ffd6805b15554ec601bf", "unbound-copy-01-2f22765d049"},
    {"https://d1-unbound-02-b9c69e5488ff88b92096f1137382.sample-pool.corvanta-test.example",
     "b63ae6ede087fe187888db24b0dacb4b9ad64c5a", "unbound-copy-02-6b1f53303a7"},
    {"https://d1-unbound-03-e2e5f0fd9054a323948762af2058.sample-pool.corvanta-test.example",
     "006c33c934cc11e2d169ba10d15efc1284756786", "unbound-copy-03-a625406f697"},
    {"https://d1-unbound-04-96d828acda84e1bc81c96b361f24.sample-pool.corvanta-test.example",
     "2c3d06fad2ac9a4a14f3ce5c019a285a1c8df8dd", "unbound-copy-04-e4666a670f0"},
    {"https://d1-unbound-05-48ba20ef1cf0b44ec306d1d3b901.sample-pool.corvanta-test.example",
     "0845e94e08a8d34e60b9fa35772c34c00b90dce7", "unbound-copy-05-8dc29fc58c0"},
    {"https://d1-unbound-06-b9180ecfa653d272181064a98315.sample-pool.corvanta-test.example",
     "ee640179489cff12d4519934f1eb49788d3e0b9f", "unbound-copy-06-555c3f9218b"},
    {"https://d1-unbound-07-dd4eba1a97311df424f25a254291.sample-pool.corvanta-test.example",
     "873486f0ab748d3d9e2e30c5e9ea9fb6d60c1048", "unbound-copy-07-dd61a9b593d"},
    {"https://d1-unbound-08-3c3c92ff20335765dbadd2930de3.sample-pool.corvanta-test.example",
     "c4ad12ba19e2076598f396462afe3923b5d9e23a", "unbound-copy-08-9f84ad6b89d"},
}};

// Upper-case digits are refused. An empty text passes, so the caller has to check the length
// itself.
bool lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Leaves out ':', '/', '@' and upper case, so an origin with a port, a path or user information
// cannot pass.
bool host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

}  // namespace

// A plain function without captures or state, so its address can go into the constexpr table of
// bound_copies.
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

const std::array<BoundCopy, 4>& bound_copies() {
  // Static, so the returned reference stays valid. Each identifier must stay beside its own check:
  // swapping two functions would accept one copy's context for another.
  static constexpr std::array<BoundCopy, 4> kCopies{{
      {"com.corvanta.desktop.sample-d", first_test_context},
      {"com.corvanta.desktop.sample-e", second_test_context},
      {"com.corvanta.desktop.sample-f", third_test_context},
      {"com.corvanta.desktop.sample-g", fourth_test_context},
  }};
  return kCopies;
}

bool unbound_context(const Json& context) {
  for (const auto& c : kUnbound)
    if (matches(context, c)) return true;
  return false;
}

// at() throws std::out_of_range for an index of 8 or more instead of reading past the table.
Json unbound_context_value(std::size_t index) { return value_of(kUnbound.at(index)); }

bool generic_context(const Json& context) {
  // With exactly two members, no repeats, and both names found below, there is no room for a third
  // key. A bound context, which also has "copyId", therefore never passes as generic.
  if (!context.is_object() || context.size() != 2 || json::has_duplicate_keys(context)) return false;
  const Json* sha = json::member(context, "sourceSha");
  const Json* origin = json::member(context, "origin");
  if (!sha || !origin || !sha->is_string() || !origin->is_string()) return false;
  const auto& s = sha->get_ref<const std::string&>();
  const auto& o = origin->get_ref<const std::string&>();
  if (s.size() != 40 || !lower_hex(s)) return false;
  // The prefix contains no '.', with which the suffix begins, so the two cannot overlap: a passing
  // origin has at least 26 + 12 = 38 characters.
  if (o.size() > kGenericOriginMax || !o.starts_with(kGenericOriginPrefix) || !o.ends_with(kGenericHostSuffix))
    return false;
  // The scan starts after the scheme because its ':' and '/' are not host characters. The prefix
  // check above guarantees that the origin is longer than these 8 characters.
  constexpr std::size_t kScheme = std::string_view("https://").size();
  for (std::size_t i = kScheme; i < o.size(); ++i)
    if (!host_char(o[i])) return false;
  return true;
}

}  // namespace corvanta::d1_sample_journal
