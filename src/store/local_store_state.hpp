#pragma once
// The local store service's managed state; it gains the instance claim, the writer and the layout
// state when the store service is built.

namespace corvanta {
struct LocalStoreState {};
}  // namespace corvanta
