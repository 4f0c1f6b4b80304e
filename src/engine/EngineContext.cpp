#include "engine/EngineContext.h"

#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "engine/RemoteInput.h"
#include "mail/ImapClient.h"

bool EngineContext::EnsureMailbox(ImapClient& client) const {
  if (client.IsConnected()) return true;
  if (!client.Connect(account.host, account.port, account.ssl_flag != 0)) return false;
  if (!client.Login(account.user, account.pwd)) return false;
  if (client.Select(kMailbox)) return true;
  return client.Create(kMailbox) && client.Select(kMailbox);
}

bool EngineContext::RefreshTree() {
  CatalogStore store(account.id, notifier, home);
  return tree.Rebuild(store);
}

std::string EngineContext::StagingPathOf(const std::string& disk_path) const {
  return home.StagingPath(account.user + disk_path);
}

// Two transfers never share a message file, whatever their digest texts.
std::string EngineContext::NewMessagePath(const std::string& md5) const {
  const std::string stem = RemoteInput::IsDigestText(md5) ? md5 : std::string("part");
  return CreateUniqueFile(home.TempDir(), stem, ".eml");
}

std::string EngineContext::PartDisplayName(const FileInfo& part) {
  if (part.total_part <= 1) return part.name;
  return part.name + "(第" + std::to_string(part.part) + "部分)";
}
