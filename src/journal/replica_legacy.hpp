#pragma once
// The older release's browser-held retry state, and the rule of a confirmed cloud identifier.
//
// `Legacy` carries the two texts the older release kept in browser storage (the retry queue and
// the identifier map), byte for byte: they are never parsed while the record is read or written,
// so the first journal open can keep an exact copy of what it took over and every later open can
// prove the web application still hands over the same state. Written form, keys in this order:
//   {"queue":<string or null>,"map":<string or null>}

#include <optional>
#include <string>
#include <string_view>

#include "platform/json_value.hpp"
#include "platform/result.hpp"

namespace corvanta::store_replica_journal {

struct Legacy {
  std::optional<std::string> queue;
  std::optional<std::string> map;

  bool operator==(const Legacy&) const = default;

  // An object; each key may be absent or null; other keys are ignored; a key given twice is
  // refused with the reader's message.
  static Result<Legacy> read(const Json& value);
  // One record with nothing but white space after it (the file `legacy.json`).
  static Result<Legacy> parse(std::string_view bytes);
};

Json to_json(const Legacy& legacy);
// The compact bytes: the kept copy `legacy.json` and what every later open compares with it.
std::string encode(const Legacy& legacy);

// A cloud identifier the journal may record: not empty, no Unicode white space at either end,
// and not one of the provisional forms ("local:…", "lan:…") the web application uses before the
// cloud has answered.
bool confirmed_id(std::string_view text);

}  // namespace corvanta::store_replica_journal
