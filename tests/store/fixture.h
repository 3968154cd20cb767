// Shared test fixture: a store opened in a fresh temporary directory, plus a
// separate raw SQLite connection to look at (or tamper with) the file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "store/store.h"

namespace storetest {

using Rows = std::vector<std::vector<std::string>>;

// A directory under the system's temporary folder, removed with its contents.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tm-store-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    if (p) path = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Runs SQL on its own connection to `file`; every value as text, NULL as
// "NULL". Fails the test on an error.
inline Rows Query(const std::string& file, const std::string& sql) {
  Rows rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << file << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  const char* tail = sql.c_str();
  while (tail && *tail) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, tail, -1, &st, &tail) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      break;
    }
    if (!st) break;  // trailing blanks
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); i++) {
        auto* t = sqlite3_column_text(st, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

// First column of each row.
inline std::vector<std::string> Column(const Rows& rows) {
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(r.empty() ? "" : r[0]);
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    auto r = tandemoor::store::Store::Open(dir.path);
    ASSERT_TRUE(r) << r.error().text();
    s = std::move(*r);
  }

  std::string DBPath() const { return dir.path + "/store.db"; }
  Rows SQL(const std::string& sql) const { return Query(DBPath(), sql); }

  TempDir dir;
  std::unique_ptr<tandemoor::store::Store> s;
  tandemoor::Context ctx;
};

// A fixed instant: 2024-03-01T12:00:00Z plus the given seconds.
inline tandemoor::Time At(int64_t sec, int32_t nsec = 0) {
  return tandemoor::Time::FromUnix(1709294400 + sec, nsec);
}

}  // namespace storetest
