#pragma once
// Helpers for the storage tests: SQL reads through the wrapper, a schema dump in a compact
// text form, git, and opening the database from several processes at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/process.h"
#include "storage/db.h"
#include "storage/sqlite.h"

namespace vorn::storage::testutil {

inline DB Raw(const std::string& path) {
  auto db = DB::OpenFile(path);
  EXPECT_TRUE(db) << db.error().message;
  return std::move(*db);
}

inline void ExecOK(DB& db, const std::string& sql) {
  auto st = db.Exec(sql);
  ASSERT_TRUE(st) << st.error().message << "\n" << sql;
}

// Every row of a query, each as its columns joined with "|" (NULL shown as "NULL").
inline std::vector<std::string> Rows(DB& db, const std::string& sql) {
  std::vector<std::string> out;
  auto st = db.Prepare(sql);
  EXPECT_TRUE(st) << st.error().message << "\n" << sql;
  if (!st) return out;
  for (;;) {
    auto row = st->Step();
    EXPECT_TRUE(row) << row.error().message;
    if (!row || !*row) break;
    std::string line;
    for (int i = 0; i < st->ColumnCount(); ++i) {
      if (i) line += "|";
      line += st->IsNull(i) ? "NULL" : st->Text(i);
    }
    out.push_back(line);
  }
  return out;
}

inline std::string One(DB& db, const std::string& sql) {
  auto rows = Rows(db, sql);
  return rows.empty() ? "<no row>" : rows.front();
}

// The tables this system defines (FTS5 shadow tables and SQLite's own left out), in creation order.
inline std::vector<std::string> Tables(DB& db) {
  return Rows(db,
              "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
              "AND name NOT LIKE 'semantic_label_fts_%' ORDER BY rowid");
}

// "table: col TYPE nn pk =default, ..." per table.
inline std::vector<std::string> ColumnLines(DB& db, bool sort_columns) {
  std::vector<std::string> out;
  for (const auto& t : Tables(db)) {
    std::vector<std::string> cols;
    for (const auto& r :
         Rows(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + t + "')")) {
      auto f = base::Split(r, "|");
      std::string c = f[0];
      if (!f[1].empty()) c += " " + f[1];
      if (f[2] == "1") c += " nn";
      if (f[4] != "0") c += " pk";
      if (f[3] != "NULL") c += " =" + f[3];
      cols.push_back(c);
    }
    if (sort_columns) std::sort(cols.begin(), cols.end());
    out.push_back(t + ": " + base::Join(cols, ", "));
  }
  return out;
}

// Named indexes as "name table(col, col DESC)", UNIQUE constraints as "unique table(cols)",
// foreign keys as "table.col -> parent(col) [on delete X]"; sorted.
inline std::vector<std::string> KeyLines(DB& db) {
  std::vector<std::string> out;
  for (const auto& r :
       Rows(db, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")) {
    auto f = base::Split(r, "|");
    std::vector<std::string> cols;
    for (const auto& c :
         Rows(db, "SELECT name, desc FROM pragma_index_xinfo('" + f[0] + "') WHERE key = 1 ORDER BY seqno"))
      cols.push_back(base::Split(c, "|")[0] + (base::Split(c, "|")[1] == "1" ? " DESC" : ""));
    out.push_back(f[0] + " " + f[1] + "(" + base::Join(cols, ", ") + ")");
  }
  for (const auto& t : Tables(db)) {
    for (const auto& ix : Rows(db, "SELECT name FROM pragma_index_list('" + t + "') WHERE origin = 'u'")) {
      std::vector<std::string> cols;
      for (const auto& c : Rows(db, "SELECT name FROM pragma_index_info('" + ix + "') ORDER BY seqno"))
        cols.push_back(c);
      out.push_back("unique " + t + "(" + base::Join(cols, ", ") + ")");
    }
    for (const auto& fk : Rows(
             db, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" + t + "')")) {
      auto f = base::Split(fk, "|");
      std::string line = t + "." + f[0] + " -> " + f[1] + "(" + f[2] + ")";
      if (f[3] != "NO ACTION") line += " on delete " + f[3];
      out.push_back(line);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The whole catalogue, for "a second open changes nothing".
inline std::vector<std::string> Catalogue(DB& db) {
  return Rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

inline platform::RunResult Git(const std::vector<std::string>& args, const std::string& cwd = {}) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::RunOptions opts;
  opts.cwd = cwd;
  opts.git_clean_env = true;
  auto r = platform::Run(argv, opts);
  EXPECT_TRUE(r) << r.error().message;
  if (!r) return {};
  EXPECT_TRUE(r->ok()) << base::Join(argv, " ") << ": " << r->err;
  return *r;
}

// Starts n processes that wait on one pipe, then releases them together; each calls Open and
// checks that the schema marker is set. Returns the children's exit codes.
inline std::vector<int> OpenConcurrently(int n) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[1]);
      char c;
      (void)!::read(fds[0], &c, 1);  // returns at EOF, when the parent closes its end
      auto db = Open();
      if (!db) {
        std::fprintf(stderr, "child %d: %s\n", i, db.error().message.c_str());
        ::_exit(1);
      }
      auto v = db->QueryInt("PRAGMA user_version");
      if (!v || v->value_or(0) != kSchemaVersion) {
        std::fprintf(stderr, "child %d: schema marker not set\n", i);
        ::_exit(2);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  std::vector<int> codes;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  return codes;
}

}  // namespace vorn::storage::testutil
