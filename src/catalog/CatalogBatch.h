#pragma once

#include <memory>
#include <mutex>

#include "catalog/Catalog.h"

class StoreBase;

// Several operations of the stores of one home as one transaction: they take effect together
// or not at all, and cost one commit instead of one each (a queue of thousands of files, the
// bookkeeping of a finished part). The catalog is held for the batch's life, so other threads
// wait: keep it to catalog work, never a transfer or a long read of a file. Rolled back unless
// committed. It fails closed: once the transaction cannot be begun, or one of its operations
// fails, every later operation of the batch fails and so does Commit; none takes effect.
class CatalogBatch {
 public:
  explicit CatalogBatch(StoreBase& store);
  ~CatalogBatch();
  CatalogBatch(const CatalogBatch&) = delete;
  CatalogBatch& operator=(const CatalogBatch&) = delete;

  // False when the changes could not be committed: none of them took effect.
  [[nodiscard]] bool Commit();

 private:
  std::shared_ptr<Catalog> catalog_;
  std::unique_lock<std::recursive_mutex> lock_;
  bool open_ = false;
  bool outermost_ = false;  // ends the refusal a failure inside it began
};
