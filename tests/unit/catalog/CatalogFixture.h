#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "catalog/CatalogStore.h"
#include "support/TempHome.h"
#include "support/TestLog.h"

// A fresh home with one account (part size 1 MB) and a direct connection for inspection.
class CatalogFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  // A store for the account, as every unit of work makes one.
  std::unique_ptr<CatalogStore> Store(int account_id = -1);
  // Adds a new file of `total_size` bytes to a folder and returns its record.
  FileInfo AddNewFile(int folder_id, const std::string& name, int total_size, int part_size_mb = 1);
  int AddFolderAt(int parent_id, const std::string& name);
  int Count(const std::string& sql);
  std::string Scalar(const std::string& sql);

  TempHome home_;
  RecordingNotifier notifier_;
  AccountInfo account_;
  SqlDatabase raw_;
};
