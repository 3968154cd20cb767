// Reading message rows, shared by the message lists and search.
#pragma once

#include "store/db.h"
#include "store/store.h"

// The columns of a message row, in the order ReadMessage reads them.
#define STORE_MESSAGE_COLUMNS \
  "id, uuid, peer, direction, text, at, booth_id, parent_uuid, edited_at, deleted_at, pinned"

namespace tandemoor::store {

// Reads the message whose columns start at column `first`.
Message ReadMessage(const Stmt& st, int first);

// The append of one message on a borrowed connection (inside the caller's
// transaction, if any): nothing when its uuid is stored already.
Status AppendMessageOn(Conn& c, const Message& m);

// UpdateBoothNotepad on a borrowed connection (inside the caller's
// transaction, if any).
Result<bool> UpdateBoothNotepadOn(Conn& c, const BoothNotepad& n);

// The outbox's tables, on a database of any earlier version.
Status CreateOutboxTables(Conn& c);

}  // namespace tandemoor::store
