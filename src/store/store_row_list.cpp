#include "store/store_row_list.hpp"

namespace corvanta::store_row {

RowList::RowList(Rows rows) : shared_(new Shared) { shared_->rows = std::move(rows); }

const Rows& RowList::none() noexcept {
  static const Rows none;
  return none;
}

Rows& RowList::edit() {
  if (!shared_) {
    shared_ = new Shared;
  } else if (shared_->refs.load(std::memory_order_acquire) != 1) {
    // Shared: the others keep the handles they hold, this list takes a copy of its own. The
    // acquire above pairs with the release of a holder that just let go, so a list found alone
    // is seen as that holder left it.
    RowList own{share(shared_->rows)};
    swap(own);
  }
  return shared_->rows;
}

}  // namespace corvanta::store_row
