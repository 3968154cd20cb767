// Opening the store: directory, schema objects, migration of older
// databases, open failures, settings and closing.
#include <sys/stat.h>

#include <fstream>

#include "fixture.h"

using namespace tandemoor;
using namespace tandemoor::store;
using namespace storetest;

namespace {

// Every object of a database made by Open, in creation order. The FTS5
// shadow tables, sqlite_sequence (AUTOINCREMENT) and the automatic indexes
// of the primary keys come with the declared objects.
const std::vector<std::string> kObjects = {
    "table peers",
    "index sqlite_autoindex_peers_1",
    "table messages",
    "table sqlite_sequence",
    "index idx_messages_peer_at",
    "index idx_messages_booth_at",
    "index idx_messages_uuid",
    "index idx_messages_direct_id",
    "index idx_messages_booth_id",
    "table message_reactions",
    "index sqlite_autoindex_message_reactions_1",
    "index idx_reactions_message",
    "table messages_fts",
    "table messages_fts_data",
    "table messages_fts_idx",
    "table messages_fts_docsize",
    "table messages_fts_config",
    "trigger messages_ai",
    "trigger messages_ad",
    "trigger messages_au",
    "table booths",
    "index sqlite_autoindex_booths_1",
    "table booth_members",
    "index sqlite_autoindex_booth_members_1",
    "table booth_notepads",
    "index sqlite_autoindex_booth_notepads_1",
    "table app_settings",
    "index sqlite_autoindex_app_settings_1",
    "table slings",
    "index sqlite_autoindex_slings_1",
    "index idx_slings_peer_started",
    "table sling_booths",
    "index sqlite_autoindex_sling_booths_1",
    "index idx_sling_booths_booth",
    "table sling_outcomes",
    "index sqlite_autoindex_sling_outcomes_1",
    "trigger slings_ad",
    "table sling_transfers",
    "index sqlite_autoindex_sling_transfers_1",
    "index idx_sling_transfers_peer",
    "trigger slings_ad_transfers",
    "table outbox",
    "index idx_outbox_peer",
    "index idx_outbox_uuid",
    "index idx_outbox_latest",
    "index idx_outbox_bytes",
    "table message_receipts",
    "index sqlite_autoindex_message_receipts_1",
    "table message_refusals",
    "index sqlite_autoindex_message_refusals_1",
};

// Columns as "name type notnull default pk" from table_info.
const std::vector<std::pair<std::string, std::vector<std::string>>> kColumns = {
    {"peers", {"name TEXT 0 NULL 1", "first_seen TEXT 1 NULL 0", "last_seen TEXT 1 NULL 0"}},
    {"messages",
     {"id INTEGER 0 NULL 1", "peer TEXT 1 NULL 0", "direction TEXT 1 NULL 0", "text TEXT 1 NULL 0",
      "at TEXT 1 NULL 0", "booth_id TEXT 0 NULL 0", "uuid TEXT 0 NULL 0", "parent_uuid TEXT 0 NULL 0",
      "edited_at TEXT 0 NULL 0", "deleted_at TEXT 0 NULL 0", "pinned INTEGER 1 0 0"}},
    {"message_reactions",
     {"message_uuid TEXT 1 NULL 1", "peer TEXT 1 NULL 2", "emoji TEXT 1 NULL 3", "at TEXT 1 NULL 0"}},
    {"booths",
     {"id TEXT 0 NULL 1", "name TEXT 1 NULL 0", "founder TEXT 1 NULL 0", "founded_at TEXT 1 NULL 0",
      "motto TEXT 0 NULL 0"}},
    {"booth_members", {"booth_id TEXT 1 NULL 1", "peer_name TEXT 1 NULL 2", "joined_at TEXT 1 NULL 0"}},
    {"booth_notepads",
     {"booth_id TEXT 0 NULL 1", "text TEXT 1 NULL 0", "version INTEGER 1 NULL 0", "last_editor TEXT 1 NULL 0",
      "last_modified TEXT 1 NULL 0"}},
    {"app_settings", {"key TEXT 0 NULL 1", "value TEXT 1 NULL 0"}},
    {"slings",
     {"id TEXT 0 NULL 1", "peer TEXT 1 NULL 0", "direction TEXT 1 NULL 0", "filename TEXT 1 NULL 0",
      "size INTEGER 1 NULL 0", "mime TEXT 0 NULL 0", "path TEXT 1 NULL 0", "sha256 TEXT 0 NULL 0",
      "status TEXT 1 NULL 0", "started_at TEXT 1 NULL 0", "completed_at TEXT 0 NULL 0"}},
    {"sling_booths", {"sling_id TEXT 0 NULL 1", "booth_id TEXT 1 NULL 0"}},
    {"sling_outcomes", {"sling_id TEXT 0 NULL 1", "reason TEXT 1 NULL 0", "resumed_from INTEGER 1 0 0"}},
    {"sling_transfers",
     {"sling_id TEXT 1 NULL 1", "peer TEXT 1 NULL 2", "status TEXT 1 NULL 0", "started_at TEXT 1 NULL 0",
      "completed_at TEXT 0 NULL 0", "reason TEXT 1 '' 0", "resumed_from INTEGER 1 0 0"}},
    {"outbox",
     {"id INTEGER 0 NULL 1", "peer TEXT 1 NULL 0", "type TEXT 1 NULL 0", "body TEXT 1 NULL 0",
      "message_uuid TEXT 0 NULL 0", "sent INTEGER 1 0 0", "queued_at TEXT 1 NULL 0",
      "latest_key TEXT 0 NULL 0", "body_bytes INTEGER 1 0 0"}},
    {"message_receipts", {"message_uuid TEXT 1 NULL 1", "peer TEXT 1 NULL 2", "at TEXT 1 NULL 0"}},
    {"message_refusals", {"message_uuid TEXT 1 NULL 1", "peer TEXT 1 NULL 2", "at TEXT 1 NULL 0"}},
};

// Rows are read in rowid order, which is the order SQLite recorded the objects in, so a comparison
// with kObjects checks creation order as well as names. Each entry is the type, a space and the
// name, such as "table peers".
std::vector<std::string> objects(const std::string& db) {
  std::vector<std::string> out;
  for (auto& r : Query(db, "SELECT type, name FROM sqlite_master ORDER BY rowid")) out.push_back(r[0] + " " + r[1]);
  return out;
}

// Puts each column into the form used by kColumns. The last number is the column's 1-based place
// in the primary key, 0 outside it, so the "2" in "peer TEXT 1 NULL 2" marks the second key
// column. The default is SQL text, which is why an empty string default reads '' and not nothing.
// A table that doesn't exist gives no rows and thus an empty list, not an error.
std::vector<std::string> columns(const std::string& db, const std::string& table) {
  std::vector<std::string> out;
  // The name notnull is an SQL keyword and has to be quoted to be read as a column.
  for (auto& r : Query(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')"))
    out.push_back(r[0] + " " + r[1] + " " + r[2] + " " + r[3] + " " + r[4]);
  return out;
}

// FTS5's own consistency check, comparing the index with the messages table.
void expectIndexMatchesMessages(const std::string& db) {
  // The rank value 1 matters: for an external content table, the check without it looks only at
  // the index's own structure and not at the rows of messages. There is no result to compare,
  // since a mismatch makes the statement itself fail.
  Query(db, "INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)");
}

}  // namespace

TEST_F(StoreTest, FreshDatabaseHasExactlyTheSchema) {
  // The whole list is compared, so an additional object or a changed order fails just as a missing
  // object does.
  EXPECT_EQ(objects(DBPath()), kObjects);
  for (auto& [table, cols] : kColumns) EXPECT_EQ(columns(DBPath(), table), cols) << table;

  // Indexes: columns, and which are partial.
  const std::vector<std::pair<std::string, std::string>> indexes = {
      {"idx_messages_peer_at", "peer,at"},        {"idx_messages_booth_at", "booth_id,at"},
      {"idx_messages_uuid", "uuid"},              {"idx_reactions_message", "message_uuid"},
      {"idx_slings_peer_started", "peer,started_at"}, {"idx_messages_direct_id", "peer"},
      {"idx_messages_booth_id", "booth_id"},
  };
  // The order of an index's columns decides which lookups it serves, so the names are joined by
  // seqno. An index entry also ends with the rowid, which for messages is id, so an index on peer
  // alone still yields one peer's rows in id order.
  for (auto& [name, cols] : indexes) {
    auto r = SQL("SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info('" + name +
                 "') ORDER BY seqno)");
    EXPECT_EQ(r.at(0).at(0), cols) << name;
  }
  // Sorted before the comparison so that the order in which SQLite lists the indexes doesn't
  // matter.
  auto partial = Column(SQL("SELECT name FROM pragma_index_list('messages') WHERE partial = 1"));
  std::sort(partial.begin(), partial.end());
  EXPECT_EQ(partial, (std::vector<std::string>{"idx_messages_booth_id", "idx_messages_direct_id", "idx_messages_uuid"}));
  // The column lists above don't show the WHERE clause of a partial index, so the stored statement
  // is compared. SQLite keeps its text as written, which means that even a change of spacing in
  // the declaration fails here.
  EXPECT_EQ(Column(SQL("SELECT sql FROM sqlite_master WHERE name = 'idx_messages_uuid'")).at(0),
            "CREATE INDEX idx_messages_uuid ON messages(uuid) WHERE uuid IS NOT NULL");
  // Every message sits in exactly one of the two conversation indexes.
  EXPECT_EQ(Column(SQL("SELECT sql FROM sqlite_master WHERE name IN ('idx_messages_direct_id', "
                       "'idx_messages_booth_id') ORDER BY name")),
            (std::vector<std::string>{
                "CREATE INDEX idx_messages_booth_id ON messages(booth_id) WHERE booth_id IS NOT NULL",
                "CREATE INDEX idx_messages_direct_id ON messages(peer) WHERE booth_id IS NULL"}));
  // The uuid index speeds up lookups but doesn't enforce uniqueness: the database itself accepts
  // two messages with the same uuid. The INTEGER PRIMARY KEY adds no index of its own to this
  // count.
  EXPECT_EQ(SQL("SELECT count(*) FROM pragma_index_list('messages') WHERE \"unique\" = 1").at(0).at(0), "0");
  // No table declares a foreign key.
  EXPECT_EQ(SQL("SELECT count(*) FROM sqlite_master m, pragma_foreign_key_list(m.name) WHERE m.type = 'table'")
                .at(0)
                .at(0),
            "0");
  // WAL mode is recorded in the database file, so it outlasts the connection that set it.
  EXPECT_EQ(Column(SQL("PRAGMA journal_mode")), std::vector<std::string>{"wal"});
}

// The rows go in through a plain SQLite connection, so it is the CHECK constraint in the table
// that has to refuse them and not some test made earlier in the store.
TEST_F(StoreTest, DirectionChecksRejectOtherValues) {
  for (const char* table : {"messages", "slings"}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DBPath().c_str(), &db), SQLITE_OK);
    // Each column that is NOT NULL without a default gets a value. A missing one would also give
    // SQLITE_CONSTRAINT, and the test would then pass without the direction having been checked.
    std::string sql = std::string("INSERT INTO ") + table +
                      (std::string(table) == "messages"
                           ? "(peer, direction, text, at) VALUES ('a', 'sideways', 't', 'x')"
                           : "(id, peer, direction, filename, size, path, status, started_at) "
                             "VALUES ('s', 'a', 'sideways', 'f', 1, 'p', 'started', 'x')");
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_CONSTRAINT) << table;
    sqlite3_close(db);
  }
}

// Takes one message through insert, edit, pin and delete, then compares the index with the table.
// Pinning is included because it updates the row without a new text, and the index must come
// through that unchanged too.
TEST_F(StoreTest, TriggersKeepTheIndexInStepWithEveryWrite) {
  ASSERT_TRUE(s->AppendMessageFull(ctx, Message{.UUID = "u1", .Peer = "bob", .Direction = "in", .Text = "old words"}));
  ASSERT_TRUE(s->ApplyMessageEdit(ctx, "u1", "new words", At(1)));
  ASSERT_TRUE(s->SetMessagePinned(ctx, "u1", true));
  ASSERT_TRUE(s->ApplyMessageDelete(ctx, "u1", At(2)));
  expectIndexMatchesMessages(DBPath());
  // A direct DELETE bypasses the store's methods, so only the delete trigger can take the entries
  // out of the index.
  SQL("DELETE FROM messages");
  expectIndexMatchesMessages(DBPath());
  // The docsize table has one row for each indexed document. Counting messages_fts itself would
  // prove little, because an external content table takes its rows from messages, which is already
  // empty.
  EXPECT_EQ(SQL("SELECT count(*) FROM messages_fts_docsize").at(0).at(0), "0");
}

TEST(StoreOpen, CreatesMissingDirectoriesOwnerOnly) {
  TempDir tmp;
  // None of the three levels below the temporary directory exists yet, so Open has to create the
  // parents as well as the last one.
  std::string dir = tmp.path + "/a/b/data";
  auto r = Store::Open(dir);
  ASSERT_TRUE(r) << r.error().text();
  for (const std::string& d : {tmp.path + "/a", tmp.path + "/a/b", dir}) {
    struct stat sb;
    ASSERT_EQ(::stat(d.c_str(), &sb), 0) << d;
    // The mask drops the file type bits that stat returns along with the permissions. Parents are
    // checked too, not just the directory that was asked for.
    EXPECT_EQ(sb.st_mode & 0777, 0700u) << d;
  }
  EXPECT_TRUE(std::filesystem::exists(dir + "/store.db"));
}

// The database holds the whole history: it and its journal files are the
// owner's alone, and a link in its place is never followed.
TEST(StoreOpen, DatabaseFilesAreTheOwnersAloneAndNeverALink) {
  // The struct is zeroed so that a failed stat yields mode 0 next to the recorded failure, instead
  // of an indeterminate value.
  auto modeOf = [](const std::string& p) {
    struct stat sb{};
    EXPECT_EQ(::stat(p.c_str(), &sb), 0) << p;
    return sb.st_mode & 0777;
  };
  {
    TempDir tmp;
    auto r = Store::Open(tmp.path);
    ASSERT_TRUE(r) << r.error().text();
    // The write makes sure there is a journal to look at. The store also has to stay open during
    // the checks, because SQLite removes the -wal and -shm files when the last connection closes
    // cleanly.
    ASSERT_TRUE((*r)->SetSetting(tandemoor::Context::Background(), "k", "v"));
    for (const char* f : {"/store.db", "/store.db-wal", "/store.db-shm"})
      EXPECT_EQ(modeOf(tmp.path + f), 0600u) << f;
  }
  {
    // Made readable by all by an earlier version.
    TempDir tmp;
    {
      // This store lives in its own block so that it is gone before the modes are changed and the
      // database is opened again.
      auto r = Store::Open(tmp.path);
      ASSERT_TRUE(r);
      ASSERT_TRUE((*r)->SetSetting(tandemoor::Context::Background(), "k", "v"));
    }
    for (const char* f : {"/store.db", "/store.db-wal"}) {
      // Opening in append mode creates the -wal file if the last close removed it, and leaves the
      // content of store.db alone. An empty -wal file is valid to SQLite.
      std::ofstream(tmp.path + f, std::ios::app).flush();
      ::chmod((tmp.path + f).c_str(), 0644);
    }
    auto r = Store::Open(tmp.path);
    ASSERT_TRUE(r) << r.error().text();
    for (const char* f : {"/store.db", "/store.db-wal"}) EXPECT_EQ(modeOf(tmp.path + f), 0600u) << f;
    // The value written before is still there, so the modes were tightened on the existing
    // database and not by starting a new one.
    EXPECT_EQ(*(*r)->GetSetting(tandemoor::Context::Background(), "k"), "v");
  }
  {
    TempDir tmp;
    std::string victim = tmp.path + "/victim";
    std::ofstream(victim) << "untouched";
    // The mode of a new file depends on the umask, so it is read here and compared later instead
    // of being assumed.
    const unsigned victimMode = modeOf(victim);
    std::string dir = tmp.path + "/data";
    std::filesystem::create_directory(dir);
    for (const char* f : {"/store.db", "/store.db-wal"}) {
      SCOPED_TRACE(f);
      // Both names are cleared on each round, so exactly one of them is a link: store.db in the
      // first round, store.db-wal in the second. Removing a link leaves its target alone, and
      // removing a missing file is no error.
      std::filesystem::remove(dir + "/store.db");
      std::filesystem::remove(dir + "/store.db-wal");
      std::filesystem::create_symlink(victim, dir + f);
      auto r = Store::Open(dir);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find("symbolic link"), std::string::npos) << r.error().text();
      std::ifstream in(victim);
      // The additional parentheses around the first iterator keep this from being parsed as a
      // function declaration.
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "untouched");
      // The mode is checked besides the content because chmod follows links: tightening the
      // database's permissions through the link would change the victim without writing to it.
      EXPECT_EQ(modeOf(victim), victimMode);
    }
  }
}

TEST(StoreOpen, ReopeningChangesNothing) {
  TempDir tmp;
  std::string db = tmp.path + "/store.db";
  Context ctx;
  {
    auto s = Store::Open(tmp.path);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE((*s)->AppendMessageFull(ctx, Message{.UUID = "u", .Peer = "bob", .Direction = "in", .Text = "kept"}));
    ASSERT_TRUE((*s)->SetSetting(ctx, "theme", "dark"));
    ASSERT_TRUE((*s)->Close());
  }
  // Taken after the first store was closed. The sql column is included, so an object that is
  // altered while keeping its name is noticed as well.
  auto before = Query(db, "SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
  auto s = Store::Open(tmp.path);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(Query(db, "SELECT type, name, sql FROM sqlite_master ORDER BY rowid"), before);
  auto hits = (*s)->SearchMessages(ctx, "kept", 0);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);
  EXPECT_EQ(*(*s)->GetSetting(ctx, "theme"), "dark");
  // A search that finds the row doesn't prove the index clean, so the full check is run too.
  expectIndexMatchesMessages(db);
}

// Older databases: a messages table without the later columns and a
// full-text index that holds none of its rows.
TEST(StoreOpen, MigratesOlderDatabases) {
  // The statement is left without its closing parenthesis so that each case can add columns before
  // ending it.
  const char* oldMessages =
      "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, peer TEXT NOT NULL, "
      "direction TEXT NOT NULL CHECK (direction IN ('in', 'out')), text TEXT NOT NULL, at TEXT NOT NULL";
  // The rows get the ids 1 to 3. Two of them, both with bob, contain "hello", which is what the
  // searches further down count on.
  const char* rows =
      "INSERT INTO messages (peer, direction, text, at) VALUES "
      "('bob', 'in', 'hello from the old days', '2023-01-01T10:00:00Z'), "
      "('bob', 'out', 'hello back', '2023-01-01T10:01:00Z'), "
      "('carol', 'in', 'unrelated', '2023-01-01T10:02:00Z');";
  // Creating an external content index over a filled table indexes none of its rows. They can be
  // listed through it, but a MATCH finds nothing until the index is built.
  const std::string emptyIndex = "CREATE VIRTUAL TABLE messages_fts USING fts5(text, content='messages', content_rowid='id');";
  // The slings of the version before outcomes were kept: the table as it
  // has always been, and the booth of one sling beside it.
  const std::string earlierSlings =
      "CREATE TABLE slings (id TEXT PRIMARY KEY, peer TEXT NOT NULL, "
      "direction TEXT NOT NULL CHECK (direction IN ('in', 'out')), filename TEXT NOT NULL, "
      "size INTEGER NOT NULL, mime TEXT, path TEXT NOT NULL, sha256 TEXT, status TEXT NOT NULL, "
      "started_at TEXT NOT NULL, completed_at TEXT);"
      "CREATE TABLE sling_booths (sling_id TEXT PRIMARY KEY, booth_id TEXT NOT NULL);"
      "INSERT INTO slings VALUES ('old-failed', 'bob', 'in', 'a.bin', 10, NULL, '/c/a.bin', NULL, 'failed', "
      "'2023-01-01T10:00:00Z', '2023-01-01T10:00:05Z'), ('old-done', 'bob', 'out', 'b.bin', 20, 'text/plain', "
      "'/b.bin', 'ab', 'complete', '2023-01-01T10:01:00Z', '2023-01-01T10:01:05Z');"
      "INSERT INTO sling_booths VALUES ('old-done', 'den');";
  // The two flags switch on the checks that only make sense for setups containing old slings or an
  // old outbox item. They come last and have defaults, so the other cases can leave them out.
  struct Case {
    const char* name;
    std::string setup;
    bool slings = false;
    bool outbox = false;
  };
  const Case cases[] = {
      {"no full-text index", std::string(oldMessages) + ");" + rows},
      {"empty full-text index", std::string(oldMessages) + ");" + rows + emptyIndex},
      {"some columns already added",
       std::string(oldMessages) + ", booth_id TEXT, uuid TEXT);" + rows + emptyIndex},
      {"slings without outcomes", std::string(oldMessages) + ");" + rows + emptyIndex + earlierSlings, true},
      // The outbox before only the newest item of a key was kept.
      {"outbox without latest keys",
       std::string(oldMessages) + ");" + rows + emptyIndex +
           "CREATE TABLE outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, peer TEXT NOT NULL, type TEXT NOT NULL, "
           "body TEXT NOT NULL, message_uuid TEXT, sent INTEGER NOT NULL DEFAULT 0, queued_at TEXT NOT NULL);"
           "INSERT INTO outbox (peer, type, body, queued_at) VALUES ('bob', 'NOTEPAD_UPDATE', '{\"é\":1}', "
           "'2023-01-01T10:00:00Z');",
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string db = tmp.path + "/store.db";
    {
      // The old database is built with plain SQLite, so nothing of the current schema gets into
      // it, and it is closed before the store opens the file.
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(raw, c.setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
      sqlite3_close(raw);
    }
    auto opened = Store::Open(tmp.path);
    ASSERT_TRUE(opened) << opened.error().text();
    auto& s = *opened;
    Context ctx;

    // A missing table name is reported with ADD_FAILURE because the ASSERT macros return without a
    // value and can't be used in a function that returns one. The empty list then makes the
    // comparison fail too.
    auto expected = [](const std::string& table) {
      for (const auto& [name, cols] : kColumns)
        if (name == table) return cols;
      ADD_FAILURE() << "no columns listed for " << table;
      return std::vector<std::string>{};
    };
    // ALTER TABLE adds a column at the end, so this holds only if the missing columns are added in
    // the order of the fresh schema. In the case where booth_id and uuid are already there, just
    // the ones after them may be added.
    EXPECT_EQ(columns(db, "messages"), expected("messages"));
    // Four cases get a new outbox table, the last one an old table with columns added. Its queued
    // body {"é":1} has 7 characters but 8 bytes, as é takes two in UTF-8, so the 8 expected next
    // tells a count of bytes from one of characters.
    EXPECT_EQ(columns(db, "outbox"), expected("outbox"));
    // An item queued before keeps its place and counts its bytes.
    if (c.outbox) EXPECT_EQ(Query(db, "SELECT type, body_bytes FROM outbox"), (Rows{{"NOTEPAD_UPDATE", "8"}}));
    EXPECT_EQ(columns(db, "message_receipts"), expected("message_receipts"));
    // Most of these name booth_id or uuid, in their columns or their WHERE clause, which the
    // oldest tables lack. The columns therefore have to be added before the indexes are created.
    for (const char* idx : {"idx_messages_peer_at", "idx_messages_booth_at", "idx_messages_uuid",
                            "idx_messages_direct_id", "idx_messages_booth_id"})
      EXPECT_EQ(Query(db, std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + idx + "'").at(0).at(0),
                "1")
          << idx;
    // Tables added since come into being; the slings table is as it was.
    EXPECT_EQ(columns(db, "sling_booths"), expected("sling_booths"));
    EXPECT_EQ(columns(db, "sling_outcomes"), expected("sling_outcomes"));
    EXPECT_EQ(columns(db, "sling_transfers"), expected("sling_transfers"));
    EXPECT_EQ(columns(db, "slings"), expected("slings"));
    EXPECT_EQ(Query(db, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'slings_ad'").at(0).at(0),
              "1");
    if (c.slings) {
      // Slings stored before read as they were, with nothing said of how
      // they ended; what is said from now on is kept.
      auto list = s->SlingsByPeer(ctx, "bob");
      ASSERT_TRUE(list) << list.error().text();
      // Both slings are bob's and come oldest first: old-failed started at 10:00, old-done at
      // 10:01.
      ASSERT_EQ(list->size(), 2u);
      EXPECT_EQ((*list)[0].ID, "old-failed");
      EXPECT_EQ((*list)[0].Status, "failed");
      EXPECT_EQ((*list)[1].BoothID, "den");
      for (const auto& r : *list) {
        EXPECT_EQ(r.Reason, "") << r.ID;
        EXPECT_EQ(r.ResumedFrom, 0) << r.ID;
      }
      // Written into a table that the migration has just made, and read back after the second
      // opening at the end of the loop.
      ASSERT_TRUE(s->SetSlingOutcome(ctx, "old-failed", "connection closed", 4));
    }

    // Both hits are rows from before the migration, so they are found only if it indexed the
    // existing messages and didn't just create the index and its triggers.
    auto hits = s->SearchMessages(ctx, "hello", 0);
    ASSERT_TRUE(hits) << hits.error().text();
    ASSERT_EQ(hits->size(), 2u);
    for (auto& h : *hits) {
      EXPECT_EQ(h.Message.Peer, "bob");
      EXPECT_FALSE(h.Message.Pinned);
    }
    // A limit of 0 returns both of bob's messages, oldest first, while the limit of 1 below picks
    // the newest.
    auto list = s->Messages(ctx, "bob", 0);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].Text, "hello from the old days");
    auto newest = s->Messages(ctx, "bob", 1);  // through the index the migration built
    ASSERT_TRUE(newest);
    ASSERT_EQ(newest->size(), 1u);
    EXPECT_EQ((*newest)[0].Text, "hello back");
    EXPECT_EQ((*list)[0].At, *ParseTimestamp("2023-01-01T10:00:00Z"));

    // Old rows behave like new ones: changing one re-indexes it cleanly.
    Query(db, "UPDATE messages SET text = 'rewritten' WHERE id = 1");
    // To re-index a changed row, its old text has to be removed from the index first. That works
    // only if the row was indexed with exactly that text, so this would show an old row the
    // migration had skipped.
    expectIndexMatchesMessages(db);
    // Row 1 no longer says "hello", which leaves "hello back". The message appended next brings
    // the count back to 2.
    EXPECT_EQ(s->SearchMessages(ctx, "hello", 0)->size(), 1u);
    ASSERT_TRUE(s->AppendMessage(ctx, "bob", "in", "hello again", At(0)));
    EXPECT_EQ(s->SearchMessages(ctx, "hello", 0)->size(), 2u);

    // A second opening indexes nothing twice.
    ASSERT_TRUE(s->Close());
    auto again = Store::Open(tmp.path);
    ASSERT_TRUE(again) << again.error().text();
    // The same two hits as before closing: "hello back" and "hello again".
    EXPECT_EQ((*again)->SearchMessages(ctx, "hello", 0)->size(), 2u);
    expectIndexMatchesMessages(db);
    if (c.slings) {
      auto r = (*again)->GetSling(ctx, "old-failed");
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->Reason, "connection closed");
      EXPECT_EQ(r->ResumedFrom, 4);
    }
  }
}

TEST(StoreOpen, FailuresNameTheStep) {
  TempDir tmp;
  std::string file = tmp.path + "/plain";
  std::ofstream(file) << "not a directory";
  std::string garbageDir = tmp.path + "/garbage";
  std::filesystem::create_directory(garbageDir);
  // The file needs content for this failure, since SQLite takes an empty file for a new database.
  // A page full of x lacks the header it looks for.
  std::ofstream(garbageDir + "/store.db") << std::string(4096, 'x');

  struct Case {
    std::string dir;
    std::string want;
  };
  // The quoted path is the one passed to Open, the path after it the one where mkdir failed. For a
  // directory below the plain file the two differ: Open was asked for plain/sub, but the obstacle
  // is plain.
  const Case cases[] = {
      {file, "mkdir \"" + file + "\": mkdir " + file + ": not a directory"},
      {file + "/sub", "mkdir \"" + file + "/sub\": mkdir " + file + ": not a directory"},
      {garbageDir, "open sqlite at \"" + garbageDir + "/store.db\": file is not a database"},
  };
  for (const auto& c : cases) {
    auto r = Store::Open(c.dir);
    ASSERT_FALSE(r) << c.dir;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST_F(StoreTest, Settings) {
  // A missing key reads as an empty string and not as an error, so a caller can't tell it from a
  // key that was set to an empty value.
  EXPECT_EQ(*s->GetSetting(ctx, "theme"), "");  // missing
  ASSERT_TRUE(s->SetSetting(ctx, "theme", "dark"));
  ASSERT_TRUE(s->SetSetting(ctx, "theme", "light"));  // replaces
  EXPECT_EQ(*s->GetSetting(ctx, "theme"), "light");
  ASSERT_TRUE(s->SetSetting(ctx, "tour_done", ""));
  EXPECT_EQ(*s->GetSetting(ctx, "tour_done"), "");
  // Two rows: theme, written twice but stored once, and tour_done, whose empty value still takes a
  // row.
  EXPECT_EQ(SQL("SELECT count(*) FROM app_settings").at(0).at(0), "2");
  ASSERT_TRUE(s->DeleteSetting(ctx, "theme"));
  // Deleting a key that was never stored counts as success.
  ASSERT_TRUE(s->DeleteSetting(ctx, "never-set"));
  EXPECT_EQ(*s->GetSetting(ctx, "theme"), "");
  EXPECT_EQ(Column(SQL("SELECT key FROM app_settings")), std::vector<std::string>{"tour_done"});
}

TEST_F(StoreTest, ClosedStoreRefusesWork) {
  ASSERT_TRUE(s->Close());
  // Closing twice is allowed, so a caller needn't keep track of whether the store is already
  // closed.
  EXPECT_TRUE(s->Close());
  auto r = s->GetSetting(ctx, "theme");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrKind::Closed));
  EXPECT_EQ(r.error().text(), "sql: database is closed");
  // A write is refused with the same kind of error as the read above, so callers can test for
  // Closed in either case.
  auto a = s->AppendMessage(ctx, "bob", "in", "x", At(0));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(ErrKind::Closed));
}
