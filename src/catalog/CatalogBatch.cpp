#include "catalog/CatalogBatch.h"

#include "app/Logger.h"
#include "catalog/StoreBase.h"

CatalogBatch::CatalogBatch(StoreBase& store) : catalog_(store.catalog()), lock_(catalog_->mutex) {
  // A batch inside a batch is part of the outer one.
  if (!catalog_->db.IsOpen() || catalog_->db.InTransaction()) return;
  try {
    catalog_->db.Begin();
    open_ = true;
  } catch (const DbError& error) {
    VLOG(LOG_WARNING, "catalog batch runs unbatched: %s", error.msg());
  }
}

CatalogBatch::~CatalogBatch() {
  if (open_) catalog_->db.Rollback();
}

bool CatalogBatch::Commit() {
  if (!open_) return true;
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
