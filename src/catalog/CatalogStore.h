#pragma once

#include "catalog/AccountStore.h"
#include "catalog/MailboxIndex.h"
#include "catalog/MergeStore.h"
#include "catalog/QueueStore.h"
#include "catalog/TreeStore.h"

// Every store of one account at once, for the engine's steps that touch several in one unit of
// work (a worker reads its queue, the tree and the index; a merge the tree, the base and the
// counter). A caller that needs one concern takes that store alone.
class CatalogStore : public AccountStore,
                     public TreeStore,
                     public QueueStore,
                     public MailboxIndex,
                     public MergeStore {
 public:
  explicit CatalogStore(int account_id, UserNotifier* notifier = nullptr,
                        const ProgramHome& home = ProgramHome::Current())
      : StoreBase(account_id, notifier, home),
        AccountStore(account_id, notifier, home),
        TreeStore(account_id, notifier, home),
        QueueStore(account_id, notifier, home),
        MailboxIndex(account_id, notifier, home),
        MergeStore(account_id, notifier, home) {}
};
