#pragma once
// The storage-recovery broker's managed state; empty until recovery is built.

namespace corvanta::storage_recovery {
struct State {};
}  // namespace corvanta::storage_recovery
