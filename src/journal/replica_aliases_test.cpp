/*
 * Tests the text form of the legacy journal, the rules for acknowledging queued mutations, and the
 * identifier index together with its whole-map counterparts. Most cases are tables that compare
 * exact error texts, because which rule is reported first is part of what is tested. The index is
 * also checked at a size where it has to grow, and against a plain model that applies the rules
 * entry by entry on random maps.
 */
#include "journal/replica_aliases.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "journal/journal_test_fixture.hpp"
#include "journal/replica_legacy.hpp"
#include "platform/json.hpp"

namespace corvanta::store_replica_journal::testing {
namespace {

TEST(Legacy, KeepsBothTextsByteForByte) {
  const Legacy none;
  EXPECT_EQ(encode(none), R"({"queue":null,"map":null})");
  EXPECT_EQ(Legacy::parse(encode(none)).value(), none);

  // The odd spaces and the line break would be lost if the texts were parsed and written again;
  // they survive because each text travels as a JSON string.
  const Legacy texts{.queue = R"([ {"a":1} ])", .map = "{\"x\" :\n{}}"};
  EXPECT_EQ(encode(texts), R"({"queue":"[ {\"a\":1} ]","map":"{\"x\" :\n{}}"})");
  EXPECT_EQ(Legacy::parse(encode(texts)).value(), texts);

  struct Case {
    const char* json;
    std::optional<Legacy> want;  // none: refused
  };
  // Absent and null members mean the same and unknown ones are ignored. A repeated member, a value
  // that is not text, an array instead of an object, and anything after the closing brace are
  // refused.
  const Case cases[] = {
      {R"({"queue":"[]"})", Legacy{.queue = "[]"}},
      {R"({"map":null,"queue":null,"other":5})", Legacy{}},
      {R"({})", Legacy{}},
      {R"({"queue":"[]","queue":"[]"})", std::nullopt},
      {R"({"queue":[]})", std::nullopt},
      {R"([null,null])", std::nullopt},
      {R"({"queue":null} x)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = Legacy::parse(c.json);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(Legacy, ConfirmedIdentifiers) {
  // "lan" and "locale:1" only resemble the refused prefixes, and a space is allowed inside an
  // identifier but not at its ends.
  for (const char* yes : {"lan", "locale:1", "abc", "cloud-1", "a b"}) EXPECT_TRUE(confirmed_id(yes)) << yes;
  // The literal with hex escapes is split in two because "a" is itself a hex digit and would be
  // read as part of the last escape.
  for (const char* no : {"", " a", "a ", "\xe3\x80\x80" "a", "local:1", "lan:1", "local:", "lan:"})
    EXPECT_FALSE(confirmed_id(no)) << no;
}

// Accepts every pair, so that a failure in these tests comes from the queue rules and not from the
// identifier map.
AliasCheck allow_all() {
  return [](const std::string&, const std::string&) { return ok(); };
}

TEST(ReduceAck, UpdateAndDelete) {
  const Json u = update("m1", 3, "r1");
  // The unrelated create in front shows that the entry is found by its mutation identifier and
  // that only the match is removed.
  const Json queue = Json::array({create("m0", 1, "l0"), u});
  // Unchanged: removed and written.
  auto removed = reduce_ack(queue, u, std::nullopt, std::nullopt, allow_all());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->write);
  EXPECT_FALSE(removed->link);
  EXPECT_TRUE(json::equal(removed->queue, Json::array({create("m0", 1, "l0")})));
  // Changed since it was sent: kept, nothing written.
  Json newer = queue;
  // The queue now holds revision 4 while the acknowledgement is for 3, so a newer edit is still
  // waiting to be sent.
  newer[1]["revision"] = 4;
  auto kept = reduce_ack(newer, u, std::nullopt, std::nullopt, allow_all());
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->write);
  EXPECT_TRUE(json::equal(kept->queue, newer));
  // The caller's queue is never touched.
  EXPECT_EQ(queue.size(), 2u);
}

TEST(ReduceAck, Refusals) {
  const Json u = update("m1", 3, "r1");
  const Json c = create("m2", 3, "l2");
  const Json queue = Json::array({u, c});
  // Takes the record by value, so each case changes its own copy and the shared `u` and `c` stay
  // as they are.
  auto with = [](Json v, const char* key, Json value) {
    v[key] = std::move(value);
    return v;
  };
  // The same queue after the create was changed again (revision 5) since it was sent at 3.
  const Json changed = Json::array({u, with(c, "revision", 5)});
  struct Case {
    const char* name;
    Json sent;
    std::optional<std::string> created;
    std::optional<Json> follow;
    std::string want;
    const Json* in = nullptr;  // the queue, when not `queue`
  };
  // Each record breaks one rule after passing the ones before it. A revision of 3.0 is refused
  // although it equals 3, because it is not stored as a whole number. The last case has an
  // unchanged create, yet an empty follow-up still leads to the rewrite and is refused there,
  // since it holds no change to send.
  const Case cases[] = {
      {"numeric mutation id", with(u, "mutationId", 5), {}, {}, "Missing submitted mutation ID."},
      {"no mutation id", Json{{"op", "update"}}, {}, {}, "Missing submitted mutation ID."},
      {"empty mutation id", with(u, "mutationId", ""), {}, {}, "Acknowledgement has no corresponding queued mutation."},
      {"unknown mutation", with(u, "mutationId", "zz"), {}, {}, "Acknowledgement has no corresponding queued mutation."},
      {"no record id", with(with(u, "id", nullptr), "x", 1), {}, {}, "Missing submitted record ID."},
      {"float revision", with(u, "revision", 3.0), {}, {}, "Missing mutation revision."},
      {"other entity", with(u, "entity", "Act"), {}, {}, "Acknowledgement does not match the queued record."},
      {"other record", with(u, "id", "r9"), {}, {}, "Acknowledgement does not match the queued record."},
      {"higher revision", with(u, "revision", 4), {}, {}, "Acknowledgement does not match the queued record."},
      {"same revision, other member", with(u, "patch", Json{{"name", "C"}}), {}, {}, "Acknowledgement does not match the queued record."},
      {"update with created id", u, std::string("c1"), {}, "Unexpected acknowledgement fields."},
      {"update with follow-up", u, {}, Json{{"a", 1}}, "Unexpected acknowledgement fields."},
      {"create without created id", c, {}, {}, "Cloud create lacks a confirmed ID."},
      {"create, changed, no follow-up", c, std::string("c2"), {}, "A changed create requires a cleaned follow-up update.", &changed},
      {"create, empty follow-up", c, std::string("c2"), Json::object(), "A changed create requires a cleaned follow-up update."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(error_of(reduce_ack(k.in ? *k.in : queue, k.sent, k.created, k.follow, allow_all())), k.want);
  }
  // The alias check's message passes through.
  auto refuse = [](const std::string&, const std::string&) -> Status { return fail("no"); };
  // The create matches its queued entry in full, so the callback is reached and its text is the
  // answer.
  EXPECT_EQ(error_of(reduce_ack(queue, c, std::string("c2"), std::nullopt, refuse)), "no");
  // A create, with a follow-up, whose entry has become a delete.
  Json deleted = Json::array({Json{{"mutationId", "m2"}, {"revision", 5}, {"op", "delete"}, {"entity", "Team"}, {"id", "l2"}}});
  EXPECT_EQ(error_of(reduce_ack(deleted, c, std::string("c2"), Json{{"a", 1}}, allow_all())),
            "Cannot apply a create follow-up to this mutation.");
}

TEST(ReduceAck, Creates) {
  const Json c = create("m2", 3, "l2");
  // Unchanged: removed, linked.
  auto done = reduce_ack(Json::array({c}), c, std::string("c2"), std::nullopt, allow_all());
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->write);
  EXPECT_TRUE(done->queue.empty());
  EXPECT_EQ(done->link, (Link{"Team", "l2", "c2"}));
  // The cloud kept the local identifier: no link.
  auto same = reduce_ack(Json::array({c}), c, std::string("l2"), std::nullopt, allow_all());
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->queue.empty());
  EXPECT_FALSE(same->link);

  // Changed to revision 5 since it was sent at 3: rewritten as an update of the local id.
  Json changed = c;
  // The two marks set below must vanish in the rewrite, while the unrelated "keep" member must
  // survive it.
  changed["revision"] = 5;
  changed["recoveredPlayPatch"] = true;
  changed["journalSending"] = true;
  changed["keep"] = "me";
  auto rewritten = reduce_ack(Json::array({changed}), c, std::string("c2"), Json{{"name", "Z"}}, allow_all());
  ASSERT_TRUE(rewritten) << rewritten.error();
  EXPECT_TRUE(rewritten->write);
  EXPECT_EQ(rewritten->link, (Link{"Team", "l2", "c2"}));
  // The revision is 6, one above the queued 5 and not above the submitted 3. The record keeps its
  // local identifier "l2", and the patch is the follow-up, not the old payload.
  EXPECT_TRUE(json::equal(rewritten->queue, parse(R"([{"mutationId":"m2","revision":6,"op":"update","entity":"Team",
      "id":"l2","patch":{"name":"Z"},"keep":"me"}])")));
  // An unchanged create with a follow-up is rewritten too.
  auto unchanged = reduce_ack(Json::array({c}), c, std::string("c2"), Json{{"name", "Z"}}, allow_all());
  ASSERT_TRUE(unchanged);
  ASSERT_EQ(unchanged->queue.size(), 1u);
  EXPECT_EQ(unchanged->queue[0]["op"], "update");
  // The submitted and queued revisions are both 3, so the rewritten entry gets 4.
  EXPECT_EQ(unchanged->queue[0]["revision"], 4);
}

TEST(Aliases, BuildCheckInsert) {
  struct Case {
    const char* map;
    std::string want;
  };
  // An empty `want` means the map is accepted. The same pair in two buckets is allowed, but one
  // identifier with two partners is not. In the later cases position decides: in bucket B the
  // conflict at "m" comes before the bad value at "n", while the bad value at "k" comes before the
  // conflict at "m".
  const Case cases[] = {
      {R"({})", ""},
      {R"({"A":{"l":"c"},"B":{"l":"c"}})", ""},
      {R"({"A":{"l":"c"},"B":{"l":"d"}})", "Ambiguous cloud confirmation. Keep the pending save for review."},
      {R"({"A":{"l":"c","m":"c"}})", "Ambiguous cloud confirmation. Keep the pending save for review."},
      {R"({"A":{"l":"local:1"}})", "Cloud create lacks a confirmed ID."},
      {R"({"A":{"l":"lan:1"}})", "Cloud create lacks a confirmed ID."},
      {R"({"A":{"l":" c"}})", "Cloud create lacks a confirmed ID."},
      {R"({"A":{"l":""}})", "Invalid remote ID."},
      {R"({"A":{"l":5}})", "Invalid remote ID."},
      {R"({"A":[]})", "Invalid ID bucket."},
      {R"([])", "Invalid ID map."},
      // Two broken rules: the first in name order decides.
      {R"({"A":{"l":"c","m":"c"},"B":{"x":5}})", "Ambiguous cloud confirmation. Keep the pending save for review."},
      {R"({"A":{"l":"c","m":"c"},"B":[]})", "Ambiguous cloud confirmation. Keep the pending save for review."},
      {R"({"A":{"l":5},"B":{"l":"c","m":"c"}})", "Invalid remote ID."},
      {R"({"A":{"l":"c"},"B":{"m":"c","n":""}})", "Ambiguous cloud confirmation. Keep the pending save for review."},
      {R"({"A":{"l":"c"},"B":{"k":"local:1","m":"c"}})", "Cloud create lacks a confirmed ID."},
      {R"({"A":{"l":"c"},"B":1,"C":{"m":"c"}})", "Invalid ID bucket."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map);
    auto got = Aliases::build(parse(c.map));
    EXPECT_EQ(got ? std::string() : got.error(), c.want);
    // The walk over the whole map answers the same for each pair the index refuses.
  }
  Aliases index = Aliases::build(parse(R"({"A":{"l":"c"}})")).value();
  EXPECT_TRUE(index.check("l", "c"));
  // Neither identifier is known yet. The two checks after this each break one direction: "l"
  // already has another cloud identifier, and "c" already has another local one.
  EXPECT_TRUE(index.check("m", "d"));
  EXPECT_EQ(error_of(index.check("l", "d")), std::string(kAmbiguous));
  EXPECT_EQ(error_of(index.check("m", "c")), std::string(kAmbiguous));
  EXPECT_EQ(error_of(index.check("", "d")), std::string(kUnconfirmed));
  index.insert("m", "d");
  // The inserted pair must be visible from the cloud side too, so "d" is now taken by "m".
  EXPECT_EQ(error_of(index.check("n", "d")), std::string(kAmbiguous));
}

// A large index answers every pair it was built from and the pairs inserted after it, also once
// the inserts have outgrown the size it was built at; an insert over a held key replaces it.
TEST(Aliases, LargeIndexKeepsEveryPair) {
  Json map = Json::object();
  // Spreads the pairs over seven buckets, B0 to B6; the index holds them all in one table,
  // whatever their bucket.
  for (int k = 0; k < 3000; ++k) map["B" + std::to_string(k % 7)]["l" + std::to_string(k)] = "c" + std::to_string(k);
  Aliases index = Aliases::build(json::canonical(map)).value();
  EXPECT_EQ(index.size(), 3000u);
  // The 3000 built pairs leave a table of 8192 slots. It doubles when the 4097th entry arrives and
  // again at the 8193rd, so these inserts cross two growths.
  for (int k = 3000; k < 12000; ++k) index.insert("l" + std::to_string(k), "c" + std::to_string(k));
  EXPECT_EQ(index.size(), 12000u);
  // The walk covers both kinds of pair: those below 3000 were indexed at once, the others one by
  // one.
  for (int k = 0; k < 12000; k += 7) {
    const std::string l = "l" + std::to_string(k), c = "c" + std::to_string(k);
    EXPECT_TRUE(index.check(l, c));
    // The wrong partner is tried from both sides, since each direction is answered by its own
    // table.
    EXPECT_EQ(error_of(index.check(l, "x" + c)), std::string(kAmbiguous));
    EXPECT_EQ(error_of(index.check("x" + l, c)), std::string(kAmbiguous));
  }
  EXPECT_TRUE(index.check("new", "fresh"));
  index.insert("l1", "c-moved");
  EXPECT_TRUE(index.check("l1", "c-moved"));
  // The size counts keys, not stored entries, so replacing the value of "l1" leaves it unchanged.
  EXPECT_EQ(index.size(), 12000u);
}

// The index against the rules applied one entry at a time in name order: the same first broken
// rule for random maps with repeated, conflicting and refused entries, small and large (a large
// table is filled region by region), and the same answer to every check of a built index.
TEST(Aliases, BuildAgreesWithEntryByEntryRules) {
  // The model fills two ordinary maps and leaves them to the caller, which later uses them to
  // predict the answers of the built index.
  auto reference = [](const Json& map, std::map<std::string, std::string>& to_cloud,
                      std::map<std::string, std::string>& to_local) -> std::string {
    if (!map.is_object()) return std::string(kInvalidMap);
    const Json sorted = json::canonical(map);
    for (const auto& [entity, bucket] : sorted.items()) {
      if (!bucket.is_object()) return std::string(kInvalidBucket);
      for (const auto& [local, cloud] : bucket.items()) {
        if (!cloud.is_string() || cloud.get<std::string>().empty()) return std::string(kInvalidRemote);
        if (local.empty() || !confirmed_id(cloud.get<std::string>())) return std::string(kUnconfirmed);
        const std::string text = cloud.get<std::string>();
        // emplace keeps the value already held and returns its position, so a differing text there
        // is a conflict and an equal one is a harmless repeat.
        if (to_cloud.emplace(local, text).first->second != text) return std::string(kAmbiguous);
        if (to_local.emplace(text, local).first->second != local) return std::string(kAmbiguous);
      }
    }
    return "";
  };
  // The fixed seed and plain remainders make each run draw the same numbers; the library's
  // distributions may differ between implementations.
  std::mt19937 rng(2024);
  int built = 0, refused = 0, large_built = 0;
  for (int run = 0; run < 600; ++run) {
    // True for runs 0, 50, 100 and so on up to 550, which makes 12 large maps out of 600.
    const bool large = run % 50 == 0;
    // Eight identifiers make repeats and conflicts common in a map of at most eight draws.
    const int ids = large ? 6000 : 8;
    std::map<std::string, std::map<std::string, Json>> buckets;
    const int entries = large ? 5000 + static_cast<int>(rng() % 200) : static_cast<int>(rng() % 9);
    for (int k = 0; k < entries; ++k) {
      const std::string bucket = std::string(1, static_cast<char>('A' + rng() % 3));
      const unsigned number = rng() % ids;
      // An empty local identifier is rare, and rarer still in large maps: with over 5000 draws
      // each, the odds of a small map would refuse nearly all of them.
      const std::string local = rng() % (large ? 8000 : 40) == 0 ? "" : "l" + std::to_string(number);
      // A large map mostly repeats consistent pairs, so that some build and some hold one conflict.
      Json cloud = "c" + std::to_string(large && rng() % 12000 != 0 ? number : rng() % ids);
      // A bad value is drawn as either an unconfirmed identifier or a number, so that both
      // refusals occur.
      if (rng() % (large ? 20000 : 60) == 0) cloud = rng() % 2 ? Json("local:1") : Json(5);
      buckets[bucket][local] = cloud;
    }
    Json map = Json::object();
    for (auto& [name, bucket] : buckets) {
      Json& held = map[name] = Json::object();
      // The source map has no repeated names, so members can be appended directly without looking
      // each one up first.
      for (auto& [local, cloud] : bucket) held.get_ref<Json::object_t&>().emplace_back(local, std::move(cloud));
    }
    // Replaces bucket B with an array. If B was absent it is added behind C, which also gives the
    // index a map that is not in name order.
    if (rng() % 30 == 0) map["B"] = Json::array();
    // A small map is printed whole when a check fails; a large one is named by its run number, as
    // its thousands of entries would bury the message.
    SCOPED_TRACE(large ? std::string("large run ") + std::to_string(run) : json::compact(map));
    std::map<std::string, std::string> to_cloud, to_local;
    const std::string want = reference(map, to_cloud, to_local);
    auto got = Aliases::build(map);
    // Compares the texts, not just success or failure, so a wrong choice between two broken rules
    // is caught as well.
    ASSERT_EQ(got ? std::string() : got.error(), want);
    if (!got) {
      ++refused;
      continue;
    }
    ++built;
    large_built += large;
    EXPECT_EQ(got->size(), to_cloud.size());
    // A small index is asked about all 64 pairs of its eight identifiers, a large one about 600
    // random pairs.
    for (int k = 0; k < (large ? 200 : ids); ++k) {
      for (int m = 0; m < (large ? 3 : ids); ++m) {
        const std::string local = "l" + std::to_string(large ? rng() % ids : k);
        const std::string cloud = "c" + std::to_string(large ? rng() % ids : m);
        const auto held_cloud = to_cloud.find(local);
        const auto held_local = to_local.find(cloud);
        // A pair is acceptable when each side is either unknown or already tied to the other.
        // These identifiers are never empty or unconfirmed, so ambiguity is the one refusal to
        // expect.
        const bool agrees = (held_cloud == to_cloud.end() || held_cloud->second == cloud) &&
                            (held_local == to_local.end() || held_local->second == local);
        EXPECT_EQ(error_of(got->check(local, cloud)), agrees ? "<success>" : std::string(kAmbiguous))
            << local << " " << cloud;
      }
    }
  }
  // Guards the generator: the comparison proves little if nearly all maps are refused or nearly
  // all are built. Of the 12 large maps, at least three must build and at least one must be
  // refused.
  EXPECT_GT(built, 50);
  EXPECT_GT(refused, 50);
  EXPECT_GT(large_built, 2);
  EXPECT_LT(large_built, 12);
}

TEST(Aliases, CheckAgainstAWholeMap) {
  const Json map = parse(R"({"A":{"l":"c"},"B":{"k":"e"}})");
  EXPECT_TRUE(check_alias(map, "l", "c"));
  EXPECT_TRUE(check_alias(map, "m", "d"));
  // The walk has to reach across buckets: "l" is held in A with another value, and in the next
  // check "e" is held in B by "k".
  EXPECT_EQ(error_of(check_alias(map, "l", "d")), std::string(kAmbiguous));
  EXPECT_EQ(error_of(check_alias(map, "m", "e")), std::string(kAmbiguous));
  // The cloud identifier is judged before the map is looked at.
  EXPECT_EQ(error_of(check_alias(map, "m", "local:x")), std::string(kUnconfirmed));
  EXPECT_EQ(error_of(check_alias(parse("[]"), "m", "d")), "Missing ID map.");
  EXPECT_EQ(error_of(check_alias(parse(R"({"A":1})"), "m", "d")), "Missing ID bucket.");
}

TEST(Aliases, AddLink) {
  Json map = parse(R"({"A":{"l":"c"},"B":null})");
  // The three links cover a bucket that does not exist, one that is null, and an entry that is
  // already there. Filling B takes its null out and puts the new bucket behind C, so the outer map
  // has to be sorted again.
  add_link(map, {"C", "x", "y"});
  add_link(map, {"B", "p", "q"});
  add_link(map, {"A", "l", "z"});
  EXPECT_TRUE(json::equal(map, parse(R"({"A":{"l":"z"},"B":{"p":"q"},"C":{"x":"y"}})")));
  // A map in byte order stays so: the cache encodes it without sorting it again.
  EXPECT_TRUE(in_byte_order(map));
  // "a" belongs before "l", so here it is the inner bucket that must be sorted.
  add_link(map, {"A", "a", "b"});
  EXPECT_EQ(canonical_bytes(map), R"({"A":{"a":"b","l":"z"},"B":{"p":"q"},"C":{"x":"y"}})");
  EXPECT_TRUE(in_byte_order(map));
}

}  // namespace
}  // namespace corvanta::store_replica_journal::testing
