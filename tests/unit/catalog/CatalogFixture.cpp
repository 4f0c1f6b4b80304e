/*
 * Gives each catalog test an account in an empty home, then two ways in: stores that make changes
 * as the program does, and the raw connection, which reads or alters rows directly. SetUp must run
 * first, since Store's default needs the id AddAccount writes into account_.
 */
#include "unit/catalog/CatalogFixture.h"

#include "app/Paths.h"

void CatalogFixture::SetUp() {
  account_.user = "alice@example.com";
  account_.pwd = "secret";
  account_.host = "imap.example.com";
  account_.port = 993;
  account_.ssl_flag = 1;
  account_.part_size = 1;
  ASSERT_TRUE(Store(0)->AddAccount(account_));
  ASSERT_GT(account_.id, 0);
  raw_.Open(CatalogPath(), 1000);
}

// A negative id means the account from SetUp; 0 passes through, as SetUp needs before any account
// exists.
std::unique_ptr<CatalogStore> CatalogFixture::Store(int account_id) {
  return std::make_unique<CatalogStore>(account_id < 0 ? account_.id : account_id, &notifier_);
}

FileInfo CatalogFixture::AddNewFile(int folder_id, const std::string& name, int total_size,
                                    int part_size_mb) {
  FileInfo file;
  file.name = name;
  file.folder_id = folder_id;
  file.time = 1700000000;
  file.md5 = "90150983cd24fb0d6963f7d28e17f72";
  file.total_size = total_size;
  file.size = part_size_mb * kBytesPerMb;
  file.local_path = "/staging/" + name;
  EXPECT_TRUE(Store()->AddFile(file, true)) << name;
  return file;
}

int CatalogFixture::AddFolderAt(int parent_id, const std::string& name) {
  FolderInfo folder;
  folder.name = name;
  folder.parent_id = parent_id;
  folder.time = 1700000000;
  EXPECT_TRUE(Store()->AddFolder(folder)) << name;
  return folder.id;
}

int CatalogFixture::Count(const std::string& sql) { return raw_.Query(sql).Int(0); }

std::string CatalogFixture::Scalar(const std::string& sql) {
  SqlQuery query = raw_.Query(sql);
  // The marker keeps a missing row distinct from an empty value.
  return query.Eof() ? std::string("<no row>") : query.Text(0);
}
