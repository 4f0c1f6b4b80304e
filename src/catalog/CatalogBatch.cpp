#include "catalog/CatalogBatch.h"

#include "app/Logger.h"
#include "catalog/StoreBase.h"

CatalogBatch::CatalogBatch(StoreBase& store) : catalog_(store.catalog()), lock_(catalog_->mutex) {
  SqlDatabase& db = catalog_->db;
  outermost_ = catalog_->batches++ == 0;
  // A batch inside a batch is part of the outer one, and fails with it.
  if (!db.IsOpen() || db.InTransaction() || db.Refusing()) return;
  try {
    db.Begin();
    open_ = true;
  } catch (const DbError& error) {
    VLOG(LOG_WARNING, "catalog batch not begun: %s", error.msg());
    db.Refuse(std::string("the batch could not begin: ") + error.msg());
  }
}

CatalogBatch::~CatalogBatch() {
  --catalog_->batches;
  // Admitted first: the rollback is a statement too.
  if (outermost_) catalog_->db.Admit();
  if (open_) catalog_->db.Rollback();
}

bool CatalogBatch::Commit() {
  SqlDatabase& db = catalog_->db;
  // An operation of the batch (or of the batch around it) failed, or it never began.
  if (db.Refusing()) return false;
  if (!open_) return true;
  open_ = false;
  try {
    db.Commit();
    return true;
  } catch (const DbError& error) {
    VLOG(LOG_ERROR, "catalog batch not committed: %s", error.msg());
    db.Rollback();
    return false;
  }
}
