// The entity's row list shared until it changes: copies keep what they were given, a list held
// alone is changed in place, and copies dropped on other threads while the owner edits leave
// every count right.

#include "store/store_row_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace corvanta::store_row {
namespace {

Rows numbered(int n) {
  Rows out;
  for (int k = 0; k < n; ++k) out.push_back(StoredRow::of(Json{{"id", "r" + std::to_string(k)}}));
  return out;
}

TEST(RowList, ACopySharesTheHandlesUntilOneSideChanges) {
  RowList a = numbered(3);
  RowList b = a;
  EXPECT_TRUE(b.shares_with(a));
  EXPECT_EQ(&a.rows(), &b.rows());

  a.edit().push_back(StoredRow::of(Json{{"id", "new"}}));
  EXPECT_FALSE(b.shares_with(a));
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(b.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(a[k], b[k]) << k;  // the same rows, not copies

  // Alone now: edited where it lies.
  const Rows* before = &b.rows();
  const Row* slots = b.rows().data();
  b.edit()[1] = StoredRow::of(Json{{"id", "changed"}});
  EXPECT_EQ(&b.rows(), before);
  EXPECT_EQ(b.rows().data(), slots);
  EXPECT_EQ(a[1]->id(), "r1");
  EXPECT_EQ(b[1]->id(), "changed");
}

TEST(RowList, AnEmptyListReadsAsNoRowsAndTakesItsFirstEdit) {
  RowList none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.begin(), none.end());
  RowList copy = none;
  none.edit().push_back(StoredRow::of(Json{{"id", "x"}}));
  EXPECT_EQ(none.size(), 1u);
  EXPECT_TRUE(copy.empty());
  RowList moved = std::move(none);
  EXPECT_EQ(moved.size(), 1u);
}

// The owner edits while other threads read and drop their copies; afterwards each row is held
// by the owner's list alone, so no count was lost or taken twice (the sanitizer build also sees
// any use after free).
TEST(RowList, CopiesDroppedOnOtherThreadsWhileTheOwnerEdits) {
  RowList owner = numbered(64);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    RowList copy = owner;
    readers.emplace_back([copy = std::move(copy)]() mutable {
      std::size_t bytes = 0;
      for (int round = 0; round < 50; ++round)
        for (const Row& row : copy) bytes += row->bytes().size();
      EXPECT_GT(bytes, 0u);
      copy = RowList();
    });
    for (int k = 0; k < 16; ++k) owner.edit()[static_cast<std::size_t>(k + t * 16) % 64] = StoredRow::of(Json{{"id", "e" + std::to_string(t * 16 + k)}});
  }
  for (auto& r : readers) r.join();
  for (const Row& row : owner) EXPECT_EQ(row.use_count(), 1);
  const Row* slots = owner.rows().data();
  owner.edit().pop_back();
  EXPECT_EQ(owner.rows().data(), slots);
}

}  // namespace
}  // namespace corvanta::store_row
