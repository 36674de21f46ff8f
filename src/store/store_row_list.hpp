#pragma once
// An entity's list of rows, shared until it changes. Copying the list (a snapshot, a write-back,
// an undo record) takes one reference to the same handles; the first change to a list that is
// shared copies its handles, so the copies already handed out keep what they were given.
//
// Read like a const std::vector<Row>. Changes go through edit(), which makes the list the
// holder's own first. Only the holder of the writer's lock copies or edits the writer's list, so
// a list that counts one holder cannot gain another while it is edited; copies held elsewhere may
// be dropped on any thread.

#include <atomic>
#include <cstddef>
#include <utility>

#include "store/store_row.hpp"

namespace corvanta::store_row {

class RowList {
 public:
  using value_type = Row;
  using const_iterator = Rows::const_iterator;
  using iterator = const_iterator;

  RowList() noexcept = default;
  RowList(Rows rows);  // NOLINT: a list is made from the rows it holds wherever one is wanted
  RowList(const RowList& other) noexcept : shared_(other.shared_) { retain(); }
  RowList(RowList&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
  RowList& operator=(const RowList& other) noexcept {
    RowList(other).swap(*this);
    return *this;
  }
  RowList& operator=(RowList&& other) noexcept {
    RowList(std::move(other)).swap(*this);
    return *this;
  }
  ~RowList() { release(); }
  void swap(RowList& other) noexcept { std::swap(shared_, other.shared_); }

  const Rows& rows() const noexcept { return shared_ ? shared_->rows : none(); }
  operator const Rows&() const noexcept { return rows(); }  // NOLINT: read where rows are read
  std::size_t size() const noexcept { return rows().size(); }
  bool empty() const noexcept { return rows().empty(); }
  const_iterator begin() const noexcept { return rows().begin(); }
  const_iterator end() const noexcept { return rows().end(); }
  const Row& operator[](std::size_t pos) const { return rows()[pos]; }
  const Row& front() const { return rows().front(); }
  const Row& back() const { return rows().back(); }

  // The rows to change in place, copied first when another list shares them.
  Rows& edit();
  // Whether `other` holds the very same handles (not only equal rows).
  bool shares_with(const RowList& other) const noexcept { return shared_ == other.shared_; }

  friend bool operator==(const RowList& a, const RowList& b) { return a.rows() == b.rows(); }
  friend bool operator==(const RowList& a, const Rows& b) { return a.rows() == b; }

 private:
  struct Shared {
    std::atomic<long> refs{1};
    Rows rows;
  };
  static const Rows& none() noexcept;
  void retain() const noexcept {
    if (shared_) shared_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (shared_ && shared_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared_;
    shared_ = nullptr;
  }

  Shared* shared_ = nullptr;
};

}  // namespace corvanta::store_row
