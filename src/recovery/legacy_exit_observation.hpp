#pragma once
// What the web application read back out of a browser's storage during a rollback or recovery:
// the rollback marker it found there and the older release's two retry texts. The texts are
// carried byte for byte and never parsed here; they are compared with the state the retry journal
// took over.
//
// Read from a command argument as {"marker":…,"pair":{"queue":…,"map":…}} (both keys required,
// no other key) or as the array [marker, pair]; each text is a string or null (absent). Written
// in the object form, keys in that order, with an absent value as null.

#include <optional>
#include <string>
#include <string_view>

#include "journal/replica_legacy.hpp"
#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::legacy_exit {

using store_replica_journal::Legacy;

inline constexpr std::string_view kIncompleteReadback = "Incomplete WebView readback.";
inline constexpr std::string_view kInvalidReadback = "Invalid WebView readback.";
inline constexpr std::string_view kLegacyDataChanged =
    "Legacy retry data changed. Keep both copies for review.";

struct Observation {
  std::optional<std::string> marker;
  Legacy pair;

  bool operator==(const Observation&) const = default;

  // The reader's message on a refusal; a command wraps it in its argument-fault text.
  static Result<Observation> read(const Json& value);
};

Json to_json(const Observation& observation);

// The pair: an object with exactly the keys `queue` and `map` ("Incomplete WebView readback."
// otherwise), each null or a string ("Invalid WebView readback." otherwise).
Result<Legacy> read_pair(const Json& value);

// The browser still holds the retry state the journal took over: both texts equal, an absent
// text equal only to an absent one.
Status require_original(const Legacy& observed, const Legacy& original);

}  // namespace corvanta::legacy_exit
