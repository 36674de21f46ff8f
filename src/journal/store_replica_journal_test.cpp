/*
 * Checks the retry journal's encoder, validator, reader and installer against hand-written texts,
 * independently computed hashes and seeded random images. In-memory tests compare encodings,
 * comparisons and rule messages directly. The StoreRoot tests make the journal folder, put bytes
 * at `journal` through persist or a raw atomic replace, then read them back. random_value feeds
 * random_image, which builds images that pass validation, so a refusal in those tests comes from
 * the bytes on disk and not from the image. Generators are seeded with constants, so a failing
 * SCOPED_TRACE number can be run again; adding or removing a draw shifts every later value in that
 * test.
 */
#include "journal/store_replica_journal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "journal/journal_test_fixture.hpp"
#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"

namespace corvanta::store_replica_journal::testing {
namespace {


// Joins the two parts as given and neither parses the payload nor checks the hash, so a test can
// pair a payload with a digest that does not belong to it.
std::string envelope(std::string_view payload, std::string hash) {
  return "{\"version\":1,\"payload\":" + std::string(payload) + ",\"sha256\":\"" + hash + "\"}";
}

// Ties the format to literal text: the hash is taken over the payload string spelled out here, so
// an encoder that drifts together with the reader is still caught.
TEST(JournalFile, EmptyJournalHasTheExactEnvelope) {
  // The queue and the map keep their defaults, an empty array and an empty object; a null in
  // either place would change the payload's bytes.
  const ReplicaImage image{.revision = 1};
  const std::string payload = R"({"revision":1,"queue":[],"id_map":{}})";
  // The map's bytes are passed in by the caller and must match the image's own map, here the empty
  // object.
  auto bytes = encode_cached(image, "{}");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, envelope(payload, hash::sha256_hex(payload)));
  EXPECT_EQ(digest(image).value(), hash::sha256_hex(payload));
}

TEST(JournalFile, PayloadIsCanonical) {
  // Members sorted, only the mandatory escapes, raw UTF-8 and "/" kept as they are.
  const ReplicaImage image{
      .revision = 7,
      .queue = parse(R"([{"z":1,"a":"\u0001\b\t\n\f\r\"\\/é","m":-2,"f":1.5}])"),
      .id_map = parse(R"({"Team":{"t2":"c2","t1":"c1"},"Act":{}})")};
  EXPECT_EQ(encode_payload(image),
            "{\"revision\":7,\"queue\":[{\"a\":\"\\u0001\\b\\t\\n\\f\\r\\\"\\\\/é\",\"f\":1.5,\"m\":-2,\"z\":1}],"
            "\"id_map\":{\"Act\":{},\"Team\":{\"t1\":\"c1\",\"t2\":\"c2\"}}}");
}

// Draws kinds 0 to 4 (scalars) at every depth, and 5 and 6 (array, object) only while depth is at
// most 2. A call at depth 0 can therefore nest containers at depths 0, 1 and 2, and depth 3 holds
// scalars, which ends the recursion.
Json random_value(std::mt19937& rng, int depth) {
  std::uniform_int_distribution<int> kind(0, depth > 2 ? 4 : 6);
  auto text = [&] {
    static const std::string alphabet[] = {"a", "Z", "\"", "\\", "\n", "\x01", "é", "€", "/", " ", "7"};
    std::string out;
    // Joins zero to six pieces, so the empty string can come out, as a value or as a member name.
    // The modulus 11 is the length of `alphabet` and must change with it.
    for (int i = std::uniform_int_distribution<int>(0, 6)(rng); i > 0; --i) out += alphabet[rng() % 11];
    return out;
  };
  switch (kind(rng)) {
    case 0: return Json(nullptr);
    case 1: return Json(rng() % 2 == 0);
    case 2: return Json(static_cast<std::uint64_t>(rng()));
    // Gives -100000 to -1: the extra -1 keeps zero out, so this kind never overlaps the unsigned
    // one above.
    case 3: return Json(-static_cast<std::int64_t>(rng() % 100000) - 1);
    case 4: return Json(text());
    case 5: {
      Json a = Json::array();
      for (int i = rng() % 4; i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      Json o = Json::object();
      // The right side of an assignment is evaluated first, so the value's draws come before the
      // name's and the sequence for a seed is fixed.
      for (int i = rng() % 4; i > 0; --i) o[text()] = random_value(rng, depth + 1);
      return o;
    }
  }
}

// Two JSON texts to be parsed and compared. Text keeps what a built value could lose, such as a
// repeated key or the spelling 5.0.
struct Case {
  const char* a;
  const char* b;
};

// `n` sets the sizes: n % 5 mutations and n % 7 mappings. For n = 33 that is 3 mutations and 5
// mappings, spread as E0 {l0, l3}, E1 {l1, l4} and E2 {l2}; for n = 35 both are empty. Identities
// m0, m1 and so on are distinct, as the uniqueness rule demands.
ReplicaImage random_image(std::mt19937& rng, int n) {
  ReplicaImage image{.revision = rng() % 1000 + 1};
  for (int i = 0; i < n % 5; ++i) {
    Json m = i % 2 ? update("m" + std::to_string(i), rng() % 50, "id" + std::to_string(i))
                   : create("m" + std::to_string(i), rng() % 50, "l" + std::to_string(i));
    // Members beyond the required ones are allowed in a mutation and are part of the digest, so
    // they must survive the round trip too.
    m["extra"] = random_value(rng, 0);
    // Sevenths mostly have no short decimal form, which tests that a double is written with enough
    // digits to read back equal. A draw such as 14 gives the whole-valued double 2.0, which must
    // not turn into a different value either.
    m["f"] = static_cast<double>(rng() % 1000) / 7.0;
    image.queue.push_back(m);
  }
  for (int i = 0; i < n % 7; ++i)
    image.id_map["E" + std::to_string(i % 3)]["l" + std::to_string(i)] = "cloud-" + std::to_string(rng());
  return image;
}

TEST_F(StoreRoot, PersistAndEncodeCachedAgreeAndReadBack) {
  std::mt19937 rng(1234);
  ASSERT_TRUE(fs::make_dirs(journal_dir(root)));
  for (int n = 0; n < 200; ++n) {
    SCOPED_TRACE(n);
    const ReplicaImage image = random_image(rng, n);
    ASSERT_TRUE(persist(journal, image));
    // persist encodes the map itself while encode_cached is handed its bytes; equal files show
    // that splicing cached map bytes changes nothing.
    EXPECT_EQ(slurp(journal), encode_cached(image, canonical_bytes(image.id_map)).value());
    auto back = read(journal);
    // The result has two layers: the outer one is false on a failure, the inner one is empty when
    // no file exists. Both are checked before `**back` is used.
    ASSERT_TRUE(back) << back.error();
    ASSERT_TRUE(*back);
    EXPECT_TRUE(**back == image);
  }
}

// What a verified read keeps for a cache (the map's bytes and the file's length) is what
// encoding the image afresh gives, whether the file was written here or laid out by hand with
// members reordered, spaces and a repeated key.
TEST_F(StoreRoot, VerifiedReadKeepsTheCanonicalMapBytesAndLength) {
  std::mt19937 rng(77);
  ASSERT_TRUE(fs::make_dirs(journal_dir(root)));
  for (int n = 0; n < 120; ++n) {
    SCOPED_TRACE(n);
    const ReplicaImage image = random_image(rng, n);
    const std::string map_bytes = canonical_bytes(image.id_map);
    const std::string file = encode_cached(image, map_bytes).value();
    const std::string hash = digest(image).value();
    // The random values hold their members out of order; a bucket sent twice counts once.
    std::string map_text = json::pretty(image.id_map);
    // Puts a false E0 in front of the real one by cutting the opening brace and writing a new
    // start. The last one wins, so the number 5 is dropped and the digest still matches; if the
    // first won, the read would be refused. The check on E0 also keeps an empty map from getting a
    // stray comma or a bucket the image lacks.
    if (image.id_map.contains("E0")) map_text = "{\"E0\": 5," + map_text.substr(1);
    // The digest is that of the image, not of this text, because the reader hashes the canonical
    // re-encoding.
    const std::string by_hand = "{ \"sha256\" : \"" + hash + "\", \"payload\": {\"id_map\": " + map_text +
                                ", \"queue\": " + json::pretty(image.queue) + ", \"revision\": " +
                                std::to_string(image.revision) + "}, \"version\": 1 }";
    for (const std::string& bytes : {file, by_hand}) {
      ASSERT_TRUE(fs::atomic_replace(journal, bytes));
      auto got = read_verified(journal);
      ASSERT_TRUE(got) << got.error();
      ASSERT_TRUE(*got);
      EXPECT_TRUE((*got)->image == image);
      EXPECT_EQ((*got)->id_map_bytes, map_bytes);
      // The length is that of the canonical file for both inputs, although the hand-made one has a
      // different layout and size on disk.
      EXPECT_EQ((*got)->file_bytes, file.size());
    }
    EXPECT_EQ(verified(image).id_map_bytes, map_bytes);
    EXPECT_EQ(verified(image).file_bytes, file.size());
  }
}

// The member-by-member comparison answers as json::equal does, for values in byte order, out
// of order, with repeated keys and with numbers of different kinds.
TEST(JournalFile, SameValueAgreesWithJsonEqual) {
  std::mt19937 rng(5);
  int equal = 0;
  for (int run = 0; run < 3000; ++run) {
    Json a = random_value(rng, 0);
    // About a third of the runs start from a copy; two independent random values would seldom be
    // equal except for small ones.
    Json b = rng() % 3 == 0 ? a : random_value(rng, 0);
    // Sorting only `a` lets a copy differ from it in member order alone, which must still count as
    // equal.
    if (rng() % 2) a = json::canonical(std::move(a));
    if (b.is_object() && rng() % 2) b[b.empty() ? "k" : b.begin().key()] = random_value(rng, 2);  // a repeated key
    EXPECT_EQ(same_value(a, b), json::equal(a, b)) << json::compact(a) << " " << json::compact(b);
    equal += json::equal(a, b);
  }
  const Case kinds[] = {{"{\"a\":1,\"b\":[1,{\"c\":2}]}", "{\"a\":1,\"b\":[1,{\"c\":2}]}"},
                        {"{\"a\":1,\"b\":2}", "{\"b\":2,\"a\":1}"},
                        {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
                        {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":3}"},
                        {"{\"a\":5}", "{\"a\":5.0}"},
                        {"{\"a\":-5}", "{\"a\":-5}"},
                        {"[1,2]", "[2,1]"}};
  for (const Case& c : kinds) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    // The expectation is whatever json::equal answers, so this table fixes agreement between the
    // two functions and not the answers themselves.
    EXPECT_EQ(same_value(parse(c.a), parse(c.b)), json::equal(parse(c.a), parse(c.b)));
  }
  // Guards the random loop: if nearly all pairs were unequal, a same_value that answers false too
  // readily would hardly be tested.
  EXPECT_GT(equal, 500);
}

// Buckets of an identifier map as text, so that a large map is built with one parse.
using Buckets = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

// Names and values are pasted in without escaping, so they must hold no quotes, backslashes or
// control characters. Member order and repeated names reach the parser just as listed.
Json render(const Buckets& buckets) {
  std::string text = "{";
  for (const auto& [name, members] : buckets) {
    // A size above 1 means that something follows the opening brace, so a comma is due before this
    // bucket.
    text += (text.size() > 1 ? ",\"" : "\"") + name + "\":{";
    for (std::size_t k = 0; k < members.size(); ++k)
      text += (k ? ",\"" : "\"") + members[k].first + "\":\"" + members[k].second + "\"";
    text += "}";
  }
  return parse(text + "}");
}

// A map large enough to be compared a run of members at a time on a few threads answers as
// json::equal does: a changed value or name in any run, a bucket out of order or with a repeated
// name (left to the general comparison), a bucket of another kind or size.
TEST(JournalFile, SameValueOfALargeMapAgreesWithJsonEqual) {
  Buckets buckets;
  for (const auto& [name, size] : {std::pair{"B0", 25000}, {"B1", 7000}, {"B2", 1000}}) {
    buckets.push_back({name, {}});
    // The offset of 100000 keeps every number at six digits, so counting order is byte order.
    // Without it local-10 would sort before local-9, and the buckets would be out of order from
    // the start.
    for (int k = 0; k < size; ++k)
      buckets.back().second.push_back({"local-" + std::to_string(100000 + k), "cloud-" + std::to_string(k)});
  }
  const Json a = render(buckets);
  struct Change {
    const char* name;
    std::function<void(Buckets&)> change;
    bool equal;
  };
  // Each change runs on its own copy. Adding x to local-104000 keeps it before local-104001, so
  // the bucket stays in ascending order and only the name differs. Reversing a bucket changes no
  // content and must still compare equal.
  const Change changes[] = {
      {"none", [](Buckets&) {}, true},
      {"a value in the middle of the largest bucket", [](Buckets& b) { b[0].second[12000].second = "x"; }, false},
      {"the last value", [](Buckets& b) { b[2].second.back().second = "x"; }, false},
      {"a name, order kept", [](Buckets& b) { b[1].second[4000].first += "x"; }, false},
      {"a bucket reversed", [](Buckets& b) { std::reverse(b[0].second.begin(), b[0].second.end()); }, true},
      {"a name repeated, the last one winning",
       [](Buckets& b) {
         // Overwrites local-103000 with the name local-103001, which now occurs twice in a row.
         // The older value loses to the one after it, so the bucket differs from the original by
         // the missing local-103000.
         b[1].second[3000] = b[1].second[3001];
         b[1].second[3000].second = "older";
       },
       false},
      {"a member more", [](Buckets& b) { b[2].second.push_back({"local-999999", "c"}); }, false},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    Buckets changed = buckets;
    c.change(changed);
    const Json b = render(changed);
    // Checks the table's own expectation against json::equal first, then same_value with the
    // arguments both ways round, since a repeated or missing name may sit on either side.
    EXPECT_EQ(json::equal(a, b), c.equal);
    EXPECT_EQ(same_value(a, b), c.equal);
    EXPECT_EQ(same_value(b, a), c.equal);
  }
  // The map still has three buckets with the same names, so the kind of B2 has to be noticed, not
  // a different count.
  Json other_kind = a;
  other_kind["B2"] = Json::array();
  EXPECT_FALSE(same_value(a, other_kind));
}

// A long queue is encoded a range of mutations at a time on a few threads: the bytes are the
// canonical form's, for lengths around the ranges' bounds and mutations in and out of byte order.
TEST(JournalFile, CanonicalBytesOfALongArrayAreTheCanonicalForm) {
  // The lengths sit just below and at 2048, just above 4096, and at a length that is no multiple
  // of 2048, so a lost or doubled element or comma at a range's bound would show.
  for (const int length : {2047, 2048, 4097, 6001}) {
    SCOPED_TRACE(length);
    Json queue = Json::array();
    for (int k = 0; k < length; ++k) {
      // Mixes three sorts of element within any three neighbours: an object out of byte order on
      // both levels (z before a, y before b), one already canonical, and a plain number.
      if (k % 3 == 0) queue.push_back(Json{{"z", k}, {"a", {{"y", "é"}, {"b", nullptr}}}});
      else if (k % 3 == 1) queue.push_back(json::canonical(Json{{"mutationId", "m" + std::to_string(k)}, {"revision", k}}));
      else queue.push_back(Json(k));
    }
    EXPECT_EQ(canonical_bytes(queue), json::compact(json::canonical(queue)));
  }
}

// Most rows break a single rule; the rows breaking two fix which message wins.
TEST(JournalFile, QueueRules) {
  struct Case {
    const char* name;
    const char* queue;
    const char* want;  // "" for valid
  };
  // The revision's upper bound is inclusive: 9007199254740991 passes and 9007199254740992 does
  // not. Zero is allowed. 3.0 is refused although it is whole, since a revision must be an integer
  // in the JSON itself. A create needs a localId, an update or a delete an id, and the other field
  // does not stand in for it.
  const Case cases[] = {
      {"empty", "[]", ""},
      {"largest revision", R"([{"mutationId":"a","revision":9007199254740991,"op":"create","entity":"T","localId":"l"}])", ""},
      {"revision zero", R"([{"mutationId":"a","revision":0,"op":"delete","entity":"T","id":"x"}])", ""},
      {"not an object", "[1]", "Retry mutation has no identity."},
      {"no identity", R"([{"revision":1,"op":"create","entity":"T","localId":"l"}])", "Retry mutation has no identity."},
      {"empty identity", R"([{"mutationId":"","revision":1,"op":"create","entity":"T","localId":"l"}])", "Retry mutation has no identity."},
      {"numeric identity", R"([{"mutationId":4,"revision":1,"op":"create","entity":"T","localId":"l"}])", "Retry mutation has no identity."},
      {"revision 2^53", R"([{"mutationId":"a","revision":9007199254740992,"op":"create","entity":"T","localId":"l"}])", "Invalid cloud mutation revision."},
      {"revision -1", R"([{"mutationId":"a","revision":-1,"op":"create","entity":"T","localId":"l"}])", "Invalid cloud mutation revision."},
      {"revision 3.0", R"([{"mutationId":"a","revision":3.0,"op":"create","entity":"T","localId":"l"}])", "Invalid cloud mutation revision."},
      {"revision text", R"([{"mutationId":"a","revision":"3","op":"create","entity":"T","localId":"l"}])", "Invalid cloud mutation revision."},
      {"no revision", R"([{"mutationId":"a","op":"create","entity":"T","localId":"l"}])", "Invalid cloud mutation revision."},
      {"duplicate", R"([{"mutationId":"a","revision":1,"op":"create","entity":"T","localId":"l"},{"mutationId":"a","revision":2,"op":"create","entity":"T","localId":"m"}])", "Duplicate retry mutation identity."},
      {"revision before uniqueness", R"([{"mutationId":"a","revision":1,"op":"create","entity":"T","localId":"l"},{"mutationId":"a","revision":3.0,"op":"create","entity":"T","localId":"m"}])", "Invalid cloud mutation revision."},
      {"capital op", R"([{"mutationId":"a","revision":1,"op":"Create","entity":"T","localId":"l"}])", "Retry mutation is malformed."},
      {"no entity", R"([{"mutationId":"a","revision":1,"op":"create","localId":"l"}])", "Retry mutation is malformed."},
      {"empty entity", R"([{"mutationId":"a","revision":1,"op":"create","entity":"","localId":"l"}])", "Retry mutation is malformed."},
      {"create with id only", R"([{"mutationId":"a","revision":1,"op":"create","entity":"T","id":"l"}])", "Retry mutation is malformed."},
      {"update with localId only", R"([{"mutationId":"a","revision":1,"op":"update","entity":"T","localId":"l"}])", "Retry mutation is malformed."},
      {"delete with empty id", R"([{"mutationId":"a","revision":1,"op":"delete","entity":"T","id":""}])", "Retry mutation is malformed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status got = validate_queue(parse(c.queue));
    // error_of answers "<success>" for a status without an error, so the table's empty text is
    // translated before comparing.
    EXPECT_EQ(error_of(got), std::string(c.want).empty() ? "<success>" : c.want);
  }
}

// An empty bucket and even an empty bucket name are accepted, but an empty local or cloud
// identifier is not.
TEST(JournalFile, MapRules) {
  struct Case {
    const char* map;
    const char* want;
  };
  const Case cases[] = {
      {"{}", ""},
      {R"({"Team":{}})", ""},
      {R"({"Team":{"a":"b"},"":{"c":"d"}})", ""},
      {"[]", "Retry ID map is malformed."},
      {"null", "Retry ID map is malformed."},
      {R"({"Team":[]})", "Retry ID map bucket is malformed."},
      {R"({"Team":{"a":""}})", "Retry ID mapping is malformed."},
      {R"({"Team":{"":"x"}})", "Retry ID mapping is malformed."},
      {R"({"Team":{"a":5}})", "Retry ID mapping is malformed."},
      // Visited in name order: the bucket "A" comes before "B".
      {R"({"B":[],"A":{"a":1}})", "Retry ID mapping is malformed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map);
    // The queue stays at its empty default, which passes validate_queue, so the message can only
    // come from the map.
    Status got = validate(ReplicaImage{.revision = 1, .id_map = parse(c.map)});
    EXPECT_EQ(error_of(got), std::string(c.want).empty() ? "<success>" : c.want);
  }
  // The queue is checked first.
  EXPECT_EQ(error_of(validate(ReplicaImage{.revision = 1, .queue = parse("[1]"), .id_map = parse("[]")})),
            "Retry mutation has no identity.");
}

TEST_F(StoreRoot, ReaderAcceptsAnyLayoutButOnlyTheCanonicalDigest) {
  ASSERT_TRUE(fs::make_dirs(journal_dir(root)));
  const ReplicaImage image{.revision = 3, .queue = Json::array({create("m1", 2, "l1")}),
                           .id_map = parse(R"({"Team":{"l0":"c0"}})")};
  const std::string hash = digest(image).value();
  // Besides the new order this adds a member the format does not know and a final line break; both
  // must be ignored, as neither belongs to the payload that is hashed.
  const std::string reordered = "{\n  \"sha256\": \"" + hash + "\",\n  \"extra\": true,\n  \"payload\": {\"id_map\": " +
                                "{\"Team\": {\"l0\": \"c0\"}}, \"queue\": " + json::pretty(image.queue) +
                                ", \"revision\": 3},\n  \"version\": 1\n}\n";
  ASSERT_TRUE(fs::atomic_replace(journal, reordered));
  auto back = read(journal);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(**back == image);

  std::string upper = hash;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string payload = encode_payload(image);
  std::string changed = payload;
  // Swaps one cloud identifier for another of equal length. The text stays valid JSON and keeps
  // every rule, so the digest alone can reveal the change.
  changed.replace(changed.find("\"c0\""), 4, "\"c9\"");
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // The last row carries the right digest for its payload, so the digest check passes and the
  // queue rule's own message must come through.
  const Case cases[] = {
      {"version 2", "{\"version\":2,\"payload\":" + payload + ",\"sha256\":\"" + hash + "\"}",
       "Cloud retry journal verification failed."},
      {"changed byte", envelope(changed, hash), "Cloud retry journal verification failed."},
      {"upper-case digest", envelope(payload, upper), "Cloud retry journal verification failed."},
      {"broken rule under a matching digest",
       envelope(R"({"revision":1,"queue":[1],"id_map":{}})", hash::sha256_hex(R"({"revision":1,"queue":[1],"id_map":{}})")),
       "Retry mutation has no identity."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::atomic_replace(journal, c.bytes));
    EXPECT_EQ(error_of(read(journal)), c.want);
    EXPECT_EQ(slurp(journal), c.bytes);  // a refused file stays as it is
  }
  // Reader failures that are not verification: each its own text, never a journal.
  for (std::string bytes : {std::string("{"), std::string("[]"), envelope(payload, hash) + "x",
                            std::string("{\"version\":1,\"payload\":") + payload + "}"}) {
    SCOPED_TRACE(bytes);
    ASSERT_TRUE(fs::atomic_replace(journal, bytes));
    auto got = read(journal);
    // Asserts the refusal but not its text. The inputs are a cut object, a top-level array, a byte
    // after the end and a missing digest.
    EXPECT_FALSE(got);
  }
}

// Seeded mutations of a real journal (flipped, dropped and inserted bytes, cut ends): the reader
// never crashes and never answers anything but the journal that was written, or a refusal.
TEST_F(StoreRoot, MutatedJournalsAreRefusedOrReadAsWritten) {
  ASSERT_TRUE(fs::make_dirs(journal_dir(root)));
  std::mt19937 rng(99);
  const ReplicaImage image = random_image(rng, 33);
  ASSERT_TRUE(persist(journal, image));
  const std::string original = slurp(journal);
  int refused = 0;
  for (int run = 0; run < 1500; ++run) {
    std::string bytes = original;
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      // Needs a non-empty `bytes`, or the modulus would divide by zero; the refill at the end of
      // each edit ensures it.
      const std::size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0: bytes[at] = static_cast<char>(rng() % 256); break;
        case 1: bytes.erase(at, 1); break;
        case 2: bytes.insert(at, 1, " \\\"{}[],:0e-\n\x80"[rng() % 14]); break;
        // Cuts the file at `at`; a cut at 0 leaves nothing, which the refill below turns into a
        // lone brace, itself a refused file.
        default: bytes.resize(at); break;
      }
      if (bytes.empty()) bytes = "{";
    }
    ASSERT_TRUE(fs::atomic_replace(journal, bytes));
    auto got = read(journal);
    if (!got) {
      ++refused;
      continue;
    }
    // A file exists, so a success must carry a journal; an empty optional here would pass off
    // damage as a missing journal.
    ASSERT_TRUE(*got) << bytes;
    // An edit can be harmless, such as a space between two members or a byte replaced by itself.
    // Then the content must equal what was written.
    EXPECT_TRUE(**got == image) << bytes;
  }
  // Makes sure that most runs did real damage, so the test does not pass on harmless edits.
  EXPECT_GT(refused, 1000);
}

// A file in the writer's frame is judged as the same content laid out any other way: a
// trailing space (which the reader allows and the writer never writes) gives the same answer,
// for the writer's own files and for seeded mutations of them.
TEST_F(StoreRoot, WritersFrameReadsAsAnyOtherLayout) {
  ASSERT_TRUE(fs::make_dirs(journal_dir(root)));
  std::mt19937 rng(31);
  auto outcome = [&](const std::string& bytes) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // the read result.
    EXPECT_TRUE(fs::atomic_replace(journal, bytes));
    return read_verified(journal);
  };
  auto expect_same = [&](const std::string& bytes) {
    SCOPED_TRACE(bytes.substr(0, 300));
    const auto framed = outcome(bytes);
    const auto spaced = outcome(bytes + " ");
    // Both forms must be accepted or both refused. A failed ASSERT leaves only this lambda, so the
    // loops below carry on with the next input.
    ASSERT_EQ(framed.has_value(), spaced.has_value()) << error_of(framed) << " / " << error_of(spaced);
    if (!framed) {
      // Texts of the reader carry a position; the journal's own messages must agree exactly.
      if (!framed.error().contains(" at line ")) {
        EXPECT_EQ(framed.error(), spaced.error());
      }
      return;
    }
    ASSERT_TRUE(*framed && *spaced);
    EXPECT_TRUE((*framed)->image == (*spaced)->image);
    // The cached bytes and length must not depend on how the file was laid out, as later writes
    // are spliced from them.
    EXPECT_EQ((*framed)->id_map_bytes, (*spaced)->id_map_bytes);
    EXPECT_EQ((*framed)->file_bytes, (*spaced)->file_bytes);
  };
  int accepted = 0;
  for (int n = 0; n < 150; ++n) {
    SCOPED_TRACE(n);
    const ReplicaImage image = random_image(rng, n);
    const std::string file = encode_cached(image, canonical_bytes(image.id_map)).value();
    expect_same(file);
    for (int run = 0; run < 8; ++run) {
      std::string bytes = file;
      const std::size_t at = rng() % bytes.size();
      switch (rng() % 3) {
        case 0: bytes[at] = " \\\"{}[],:0e-.u\x80"[rng() % 15]; break;
        case 1: bytes.erase(at, 1); break;
        default: bytes.insert(at, 1, " \\\"{}[],:0e-.u\x80"[rng() % 15]); break;
      }
      expect_same(bytes);
    }
    // The journal now holds the last mutation with its trailing space, so this counts the images
    // whose eighth edit was harmless. The final check needs at least one, or no accepted mutation
    // would be proven to have been compared.
    accepted += read(journal).has_value();
  }
  EXPECT_GT(accepted, 0);
}

// Payloads in the writer's frame that are not canonical: the digest is checked against the
// canonical re-encoding, never against the bytes as they stand, so each is refused when its
// digest is that of its own bytes and read when it is that of the canonical payload.
TEST_F(StoreRoot, NonCanonicalPayloadInTheWritersFrame) {
  ASSERT_TRUE(fs::make_dirs(journal_dir(root)));
  // Left without its closing brace so that a row can append a member z or just close it. Its
  // members are already in byte order and z sorts last, so those rows differ from the canonical
  // form by spelling alone.
  const std::string mutation = R"({"entity":"T","localId":"l","mutationId":"a","op":"create","revision":1)";
  struct Case {
    const char* name;
    std::string queue;
    std::string map;
  };
  const Case cases[] = {
      {"members out of order", R"([{"revision":1,"entity":"T","localId":"l","mutationId":"a","op":"create"}])", "{}"},
      {"bucket out of order", "[]", R"({"B":{"x":"c1"},"A":{"y":"c2"}})"},
      {"repeated key", "[]", R"({"A":{"x":"c0","x":"c1"}})"},
      {"escaped solidus", "[" + mutation + ",\"z\":\"a\\/b\"}]", "{}"},
      {"escape compact does not write", "[" + mutation + ",\"z\":\"\\u0041\"}]", "{}"},
      {"upper-case hex escape", "[" + mutation + ",\"z\":\"\\u001F\"}]", "{}"},
      {"float spelled long", "[" + mutation + ",\"z\":1.50}]", "{}"},
      {"exponent", "[" + mutation + ",\"z\":1e2}]", "{}"},
      {"negative zero", "[" + mutation + ",\"z\":-0}]", "{}"},
      {"white space inside", "[ " + mutation + "}]", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = R"({"revision":4,"queue":)" + c.queue + R"(,"id_map":)" + c.map + "}";
    const ReplicaImage image{.revision = 4, .queue = json::canonical(parse(c.queue)), .id_map = json::canonical(parse(c.map))};
    // Proves that the row really is non-canonical; otherwise the two digests would be the same and
    // the refusal below could not happen.
    ASSERT_NE(encode_payload(image), payload);
    // The content breaks no rule, so the refusal that follows is due to the digest.
    ASSERT_TRUE(validate(image)) << payload;

    const std::string own_digest = envelope(payload, hash::sha256_hex(payload));
    ASSERT_TRUE(fs::atomic_replace(journal, own_digest));
    EXPECT_EQ(error_of(read(journal)), "Cloud retry journal verification failed.");
    EXPECT_EQ(slurp(journal), own_digest);

    // The same payload bytes as before, now under the canonical digest: only the hash decides
    // between refusal and acceptance.
    ASSERT_TRUE(fs::atomic_replace(journal, envelope(payload, digest(image).value())));
    auto got = read_verified(journal);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(*got);
    EXPECT_TRUE((*got)->image == image);
    EXPECT_EQ((*got)->id_map_bytes, canonical_bytes(image.id_map));
    // This is the length a fresh write would have, not the length on disk. The row with 1.50 is
    // canonically 1.5, one byte shorter.
    EXPECT_EQ((*got)->file_bytes, encode_cached(image, canonical_bytes(image.id_map)).value().size());
  }
  // A revision the writer would not spell: the reader's own refusal, not a journal.
  for (const char* revision : {"01", "-1", "1.0", "18446744073709551616"}) {
    SCOPED_TRACE(revision);
    const std::string payload = std::string(R"({"revision":)") + revision + R"(,"queue":[],"id_map":{}})";
    // The digest fits the bytes as they stand, so the spelling or range of the revision has to
    // cause the refusal. 18446744073709551616 is 2^64, one more than a 64-bit unsigned integer can
    // hold.
    ASSERT_TRUE(fs::atomic_replace(journal, envelope(payload, hash::sha256_hex(payload))));
    EXPECT_FALSE(read(journal));
  }
}

TEST_F(StoreRoot, MissingJournalIsNoJournalOrNotMigrated) {
  ASSERT_TRUE(fs::make_dirs(journal_dir(root)));
  // For read, an absent file is a success holding nothing; snapshot below turns the same state
  // into an error.
  auto got = read(journal);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(error_of(snapshot(journal)), "Cloud retry journal is not migrated.");
}

TEST_F(StoreRoot, PersistOfABrokenImageWritesNothing) {
  ASSERT_TRUE(fs::make_dirs(journal_dir(root)));
  // The mutation has an identity but no revision, so the second rule is the one that reports.
  EXPECT_EQ(error_of(persist(journal, ReplicaImage{.revision = 1, .queue = parse(R"([{"mutationId":"a"}])")})),
            "Invalid cloud mutation revision.");
  // Validation comes before any write, so a refused first image must not leave even an empty
  // journal behind.
  EXPECT_FALSE(present(journal));
  ASSERT_TRUE(persist(journal, ReplicaImage{.revision = 1}));
  const std::string before = slurp(journal);
  // Now a valid journal exists and the broken part is the map, so the refusal must also leave
  // existing bytes alone.
  EXPECT_FALSE(persist(journal, ReplicaImage{.revision = 2, .id_map = parse("[]")}));
  EXPECT_EQ(slurp(journal), before);
}

TEST_F(StoreRoot, AFailedInstallKeepsThePreviousJournal) {
  ASSERT_TRUE(fs::make_dirs(journal_dir(root)));
  ASSERT_TRUE(persist(journal, ReplicaImage{.revision = 1}));
  const std::string before = slurp(journal);
  fs::FaultFs faults;
  // Makes the first rename fail with EIO, the step that would put the staged copy in place of the
  // old file.
  faults.fail_nth(fs::Op::rename, 1, EIO);
  {
    // The faulty file system applies within this block, so the bytes are compared afterwards
    // through the normal one.
    fs::ScopedFs scoped(faults);
    EXPECT_FALSE(persist(journal, ReplicaImage{.revision = 2}));
  }
  EXPECT_EQ(slurp(journal), before);
}

}  // namespace
}  // namespace corvanta::store_replica_journal::testing
