// bench_db_open <home>: one Open and Close of <home>/vorn.db, for timing against the sqlite3 shell.
// bench_db_open --populate <home> <changes>: creates the database with that many changes, each
// linked to five sessions.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "storage/db.h"

using vorn::storage::DB;

// Opens the database under the VORN_HOME that main has set and seeds it in one transaction. The
// changes name repo_id 1, which matches the repo row when the database starts out empty.
static int Populate(long changes) {
  auto db = vorn::storage::Open();
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message.c_str());
    return 1;
  }
  std::string n = std::to_string(changes);
  // Each recursive query starts from the row 1 and adds rows while i is below its limit, so a
  // count of 0 or less still gives one change. The cross join links each change to each session:
  // 1,000 changes make 5,000 links.
  auto st = db->Exec(
      "BEGIN;"
      "INSERT INTO repos (root_path, backend, git_common_dir, created_at, updated_at) "
      "  VALUES ('/bench/repo', 'git', '/bench/repo/.git', 1, 1);"
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 5) "
      "INSERT INTO sessions (id, created_at, command, cwd, vorn_version, source, repo_root) "
      "  SELECT 'session-' || i, i, 'claude', '/bench/repo', 'bench', 'claude', '/bench/repo' FROM k;"
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
      n +
      ") "
      "INSERT INTO changes (repo_id, jj_change_id, current_commit_id, description, status, first_seen_at, "
      "updated_at) "
      "  SELECT 1, printf('rev-%08d', i), printf('%040x', i), 'change ' || i, 'open', i, i FROM k;"
      "INSERT INTO change_sessions (change_id, session_id, created_at) "
      "  SELECT c.id, s.id, c.first_seen_at FROM changes c CROSS JOIN sessions s;"
      "COMMIT;");
  if (!st) {
    std::fprintf(stderr, "populate: %s\n", st.error().message.c_str());
    return 1;
  }
  return db->Close() ? 0 : 1;
}

int main(int argc, char** argv) {
  bool populate = argc == 4 && std::string(argv[1]) == "--populate";
  if (!populate && argc != 2) {
    std::fprintf(stderr, "usage: bench_db_open <home> | --populate <home> <changes>\n");
    return 2;
  }
  ::setenv("VORN_HOME", argv[populate ? 2 : 1], 1);
  // Text without leading digits reads as 0, which still creates one change.
  if (populate) return Populate(std::strtol(argv[3], nullptr, 10));
  auto db = vorn::storage::Open();
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message.c_str());
    return 1;
  }
  // A close that fails counts as a failed run.
  return db->Close() ? 0 : 1;
}
