// Damaging an App's store from outside, the way a broken database would.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace tandemoor::testing {

// Renames a column of a table in the store kept in `dataDir`: every read
// the store makes of that table then fails with an error other than "no
// rows", while writes that do not name the column go on working.
inline void RenameStoreColumn(const std::string& dataDir, const std::string& table, const std::string& from,
                              const std::string& to) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dataDir + "/store.db").c_str(), &db), SQLITE_OK);
  std::string sql = "ALTER TABLE " + table + " RENAME COLUMN " + from + " TO " + to;
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string text = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

}  // namespace tandemoor::testing
