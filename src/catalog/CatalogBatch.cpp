/*
 * Ties one transaction on the shared connection to an object's lifetime: the constructor takes the
 * lock and begins, Commit makes the work last, and the destructor undoes what is still open.
 * Inside a transaction that is already running it opens none, and its Commit leaves the outcome to
 * the outer one.
 */
#include "catalog/CatalogBatch.h"

#include "app/Logger.h"
#include "catalog/StoreBase.h"

CatalogBatch::CatalogBatch(StoreBase& store) : catalog_(store.catalog()), lock_(catalog_->mutex) {
  SqlDatabase& db = catalog_->db;
  // A batch inside a batch is part of the outer one, and fails with it.
  failed_ = db.Refusing();
  if (!db.IsOpen() || db.InTransaction() || failed_) return;
  try {
    db.Begin();
    open_ = true;
  } catch (const DbError& error) {
    VLOG(LOG_WARNING, "catalog batch not begun: %s", error.msg());
    db.Refuse(std::string("the batch could not begin: ") + error.msg());
    failed_ = refusing_ = true;
  }
}

CatalogBatch::~CatalogBatch() {
  if (open_) catalog_->db.Rollback();
  if (refusing_) catalog_->db.Admit();
}

bool CatalogBatch::Commit() {
  if (failed_) return false;
  if (!open_) return true;
  // Cleared before the attempt: a failed commit is rolled back right here, and the destructor must
  // not do it again.
  open_ = false;
  try {
    catalog_->db.Commit();
    return true;
  } catch (const DbError& error) {
    VLOG(LOG_ERROR, "catalog batch not committed: %s", error.msg());
    catalog_->db.Rollback();
    return false;
  }
}
