// Held rows: what a row reads from its bytes, the rows of an array text, and the id index.

#include "store/store_row.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "platform/json.hpp"
#include "store/store_writer.hpp"

namespace corvanta::store_row {
namespace {

Json parse(std::string_view text) { return json::parse(text).value(); }

TEST(StoredRow, ReadsItsIdAndMembersFromItsBytes) {
  struct Case {
    std::string_view text;
    std::optional<std::string> string_id;
    bool names = false;  // the writer's id rule holds
  } cases[] = {
      {R"({"id":"a","v":1})", "a", true},
      {R"({"id":" a "})", " a ", true},
      {R"({"id":"  "})", "  ", false},
      {R"({"id":""})", "", false},
      {R"({"id":"\u0041\"b"})", "A\"b", true},  // escapes: the decoded id
      {R"({"id":"\u3000"})", "\xE3\x80\x80", false},
      {R"({"id":"\t"})", "\t", false},
      {R"({"id":5})", std::nullopt, false},
      {R"({"id":null})", std::nullopt, false},
      {R"({"b":{"id":"inner"}})", std::nullopt, false},
      {R"(["id","a"])", std::nullopt, false},
      {R"("a")", std::nullopt, false},
      {R"(7)", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const Json tree = parse(c.text);
    Row row = StoredRow::of(tree);
    EXPECT_EQ(row->bytes(), json::compact(json::canonical(tree)));
    EXPECT_EQ(row->string_id(), c.string_id);
    EXPECT_EQ(row->id().has_value(), c.names);
    if (c.names) {
      EXPECT_EQ(std::string(*row->id()), *c.string_id);
    }
    // The writer's rule on a tree and on a row agree.
    EXPECT_EQ(store_writer::id(*row), store_writer::id(tree));
    EXPECT_EQ(json::equal(row->tree(), tree), true);
  }
}

TEST(StoredRow, MakesAValueCanonicalAndLeavesCanonicalBytesAsTheyAre) {
  Row row = StoredRow::of(parse(R"({"z":{"b":1,"a":[{"d":0,"c":0}]},"id":"x","a":"\u00e9"})"));
  EXPECT_EQ(row->bytes(), "{\"a\":\"\xC3\xA9\",\"id\":\"x\",\"z\":{\"a\":[{\"c\":0,\"d\":0}],\"b\":1}}");
  EXPECT_EQ(row->member("z"), R"({"a":[{"c":0,"d":0}],"b":1})");
  EXPECT_EQ(row->member("zz"), std::nullopt);
  EXPECT_EQ(row->string_member("a"), "\xC3\xA9");
  EXPECT_EQ(row->string_member("z"), std::nullopt);
  Row same = StoredRow::of_canonical_bytes(row->bytes());
  EXPECT_EQ(same->bytes(), row->bytes());
  EXPECT_EQ(same->id(), row->id());
}

TEST(StoredRow, CopiesShareOneRowAcrossThreads) {
  Row row = StoredRow::of(parse(R"({"id":"shared"})"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([row] {
      for (int k = 0; k < 10000; ++k) {
        Row copy = row;
        Row moved = std::move(copy);
        ASSERT_EQ(moved->id(), "shared");
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(row.use_count(), 1);
}

TEST(RowsOfText, GiveCanonicalRowsForAnyArrayAndNoneForAnythingElse) {
  auto rows = rows_of_text(" [ {\"b\" : 1, \"a\":{\"y\":1,\"x\":2}, \"b\":2} ,\n\"s\", 1.50, [ ] ,{}]\n");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 5u);
  // A repeated key counts by its last member, as the parser reads it.
  EXPECT_EQ((*rows)[0]->bytes(), R"({"a":{"x":2,"y":1},"b":2})");
  EXPECT_EQ(serialise(*rows), R"([{"a":{"x":2,"y":1},"b":2},"s",1.5,[],{}])");
  for (std::string_view bad : {"", "{}", "[1,]", "[1", "\"a\"", "[1] x", "[{\"a\":}]"})
    EXPECT_FALSE(rows_of_text(bad)) << bad;
}

// A large entity's trees are built on several threads: each row's tree lands in its own place,
// whatever the row's form, as the rows read one by one would give them.
TEST(RowsToArray, GiveEachRowsTreeInRowOrder) {
  for (const std::size_t rows_count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{997}}) {
    Rows rows;
    for (std::size_t k = 0; k < rows_count; ++k) {
      // Sizes vary so that the threads' runs do not fall on equal rows; together past a few MiB.
      const std::size_t size = k % 3 == 0 ? 9000 : 2000 + k;
      if (k % 2 == 0)
        rows.push_back(StoredRow::of(Json{{"text", std::string(size, 'x')}, {"id", "r" + std::to_string(k)}}));
      else
        rows.push_back(StoredRow::of(Json::array({k, std::string(size, 'y'), Json::object()})));
    }
    const Json array = to_array(rows);
    ASSERT_TRUE(array.is_array());
    // The rows' bytes joined are the file their values would be written as.
    EXPECT_EQ(serialise(rows), json::canonical_compact(array)) << rows_count;
    ASSERT_EQ(array.size(), rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      ASSERT_TRUE(json::equal(array[k], rows[k]->tree())) << rows_count << " " << k;
      ASSERT_EQ(json::compact(array[k]), rows[k]->bytes()) << rows_count << " " << k;
    }
  }
}

// Rows read from a text are views into it: they keep it alive after everyone else let it go, read
// as rows of their own do, and free it with the last of them, whichever thread drops it. The text
// is long enough for several blocks of views and is cut into runs scanned on several threads.
TEST(RowsOfText, ViewsKeepTheirTextAndEndWithTheLastOfThem) {
  constexpr int kRows = 10000;
  std::string text = "[";
  for (int k = 0; k < kRows; ++k) {
    if (k) text += ',';
    if (k % 1000 == 7)
      text += R"({"id":"e\n)" + std::to_string(k) + R"("})";  // an escape: held on its own
    else if (k % 1000 == 8)
      text += R"({"b":1, "a":2})";  // not canonical: made so
    else
      text += R"({"id":"r)" + std::to_string(k) + R"(","v":)" + std::to_string(k) + "}";
  }
  text += "]";
  auto shared = std::make_shared<const std::string>(text);
  std::weak_ptr<const std::string> watch = shared;
  auto rows = rows_of_text(std::move(shared), 4096);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), static_cast<std::size_t>(kRows));
  EXPECT_FALSE(watch.expired());
  const auto whole = rows_of_text(std::string_view(text));
  ASSERT_TRUE(whole);
  for (int k = 0; k < kRows; ++k) {
    const StoredRow& row = *(*rows)[k];
    ASSERT_EQ(row.bytes(), (*whole)[k]->bytes()) << k;
    if (k % 1000 == 7) {
      EXPECT_EQ(row.id(), "e\n" + std::to_string(k));
    } else if (k % 1000 == 8) {
      EXPECT_EQ(row.bytes(), R"({"a":2,"b":1})");
      EXPECT_EQ(row.id(), std::nullopt);
    } else {
      EXPECT_EQ(row.id(), "r" + std::to_string(k));
      EXPECT_EQ(row.member("v"), std::to_string(k));
      EXPECT_EQ(row.tree()["v"], k);
    }
  }
  // Copies shared across threads, then every row dropped in a scattered order from four threads.
  Rows copies = share(*rows);
  ASSERT_EQ(copies, *rows);
  std::mt19937 random(11);
  std::shuffle(copies.begin(), copies.end(), random);
  rows.reset();
  EXPECT_FALSE(watch.expired());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&copies, t] {
      for (std::size_t k = static_cast<std::size_t>(t); k < copies.size(); k += 4) {
        Row copy = copies[k];
        ASSERT_TRUE(copy->is_object());
        copies[k].reset();
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(watch.expired());
}

// The index against a plain scan of the rows, over random appends, replacements and rebuilds.
TEST(IdIndex, AgreesWithAScanOfTheRows) {
  std::mt19937 random(7);
  Rows rows;
  IdIndex index;
  index.rebuild(rows);
  auto scan = [&](const std::string& id) -> std::optional<IdIndex::Slots> {
    std::optional<IdIndex::Slots> out;
    for (std::size_t k = 0; k < rows.size(); ++k)
      if (rows[k]->id() == id) {
        if (!out) out = IdIndex::Slots{k, k};
        out->last = k;
      }
    return out;
  };
  auto check = [&] {
    for (int n = 0; n < 60; ++n) {
      const std::string id = "r" + std::to_string(n);
      auto got = index.find(rows, id);
      auto want = scan(id);
      ASSERT_EQ(got.has_value(), want.has_value()) << id;
      if (want) {
        EXPECT_EQ(got->first, want->first) << id;
        EXPECT_EQ(got->last, want->last) << id;
      }
    }
    EXPECT_FALSE(index.find(rows, "  "));
  };
  for (int step = 0; step < 2000; ++step) {
    const int choice = static_cast<int>(random() % 10);
    const std::string id = "r" + std::to_string(random() % 60);
    if (choice < 6) {
      rows.push_back(StoredRow::of(Json{{"id", choice == 0 ? "  " : id}, {"step", step}}));
      index.appended(rows, rows.size() - 1);
    } else if (choice < 9 && !rows.empty()) {
      // A replacement keeps the id of its slot.
      const std::size_t pos = random() % rows.size();
      Json next = rows[pos]->tree();
      next["step"] = step;
      rows[pos] = StoredRow::of(std::move(next));
    } else if (!rows.empty()) {
      rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(random() % rows.size()));
      index.rebuild(rows);
    }
    if (step % 97 == 0) check();
  }
  check();
}

}  // namespace
}  // namespace corvanta::store_row
