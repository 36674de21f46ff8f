#pragma once
// Which changes of a live show must reach the disk before the call returns.
//
// While a show is live, its fast-changing state (routing, sound and video cues, the running game
// state) is kept in memory and written by the ten-second flush; everything else is written at
// once: scores, awards, content, settings, team names, new records, other entities and other
// shows' records. A crash during a show may lose up to one flush interval of cue and routing
// state, never a score or a record the producer created. The rule is fixed; nothing of it is
// configurable.

#include <string_view>
#include <vector>

#include "platform/json_value.hpp"

namespace corvanta::store_writer {

// The members whose values differ between two objects (JSON equality: 1 is not 1.0), the
// stored record's keys first, then the keys only the new value has. The views point into the
// two objects.
std::vector<std::string_view> changed_keys(const Json& stored, const Json& next);

// Whether replacing `stored` (null for a new record) by `next` in `entity` during the live show
// `live_show` must be written at once.
bool durable_change(std::string_view live_show, std::string_view entity, const Json* stored,
                    const Json& next);

// Whether a change of the member `key` alone is durable by the key rule (the first three checks
// of durable_change have passed: an existing record of the live show, both sides objects).
bool durable_key(std::string_view entity, std::string_view key, const Json& stored,
                 const Json& next);

}  // namespace corvanta::store_writer
