#include "storage/sqlite.h"

#include <sqlite3.h>

#include <filesystem>

#include "storage_test_util.h"
#include "support/temp_home.h"

namespace vorn::storage {
namespace {

using namespace testutil;

// Empty texts and bytes must stay empty values, never turn into NULL (NOT NULL columns hold them).
TEST(SqliteWrapper, BindsKeepEmptyValuesApartFromNull) {
  test::TempHome home;
  DB db = Raw(home.Root() + "/t.db");
  ExecOK(db, "CREATE TABLE t (k INTEGER, v)");
  auto st = db.Prepare("INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(st);
  auto put = [&](int k, auto value) {
    st->Reset();
    ASSERT_TRUE(st->BindAll(k, value));
    ASSERT_TRUE(st->Run());
  };
  put(1, std::string_view{});
  put(2, Blob{});
  put(3, std::optional<std::string>{});
  put(4, std::optional<int64_t>{7});
  put(5, Blob{std::string_view("\0x", 2)});
  put(6, kNull);
  put(7, std::string("text"));
  EXPECT_EQ(Rows(db, "SELECT k, typeof(v), length(v) FROM t ORDER BY k"),
            (std::vector<std::string>{"1|text|0", "2|blob|0", "3|null|NULL", "4|integer|1", "5|blob|2",
                                      "6|null|NULL", "7|text|4"}));

  auto rd = db.Prepare("SELECT v FROM t WHERE k = ?1");
  ASSERT_TRUE(rd && rd->Bind(1, 5));
  ASSERT_TRUE(*rd->Step());
  EXPECT_EQ(rd->Bytes(0), std::string("\0x", 2));
  EXPECT_EQ(*db.Run("UPDATE t SET v = NULL WHERE k > ?1", 3), 4);
}

TEST(SqliteWrapper, ErrorsCarrySQLiteText) {
  test::TempHome home;
  DB db = Raw(home.Root() + "/t.db");
  ExecOK(db, "CREATE TABLE t (k INTEGER NOT NULL UNIQUE)");
  ASSERT_TRUE(db.Run("INSERT INTO t VALUES (?1)", 1));
  auto dup = db.Run("INSERT INTO t VALUES (?1)", 1);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.k");
  auto bad = db.Prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "near \"SELEC\": syntax error");

  // A transaction left without Commit is rolled back.
  {
    auto tx = Tx::Begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.Run("INSERT INTO t VALUES (2)"));
  }
  EXPECT_EQ(One(db, "SELECT count(*) FROM t"), "1");
}

// A statement done with is taken again for the same text, reset and unbound; one still in use
// is not, and the close finalises what waits, whoever still holds a statement.
TEST(SqliteWrapper, StatementsOfTheSameTextAreTakenAgain) {
  test::TempHome home;
  DB db = Raw(home.Root() + "/t.db");
  ExecOK(db, "CREATE TABLE t (k INTEGER, v TEXT)");
  ASSERT_TRUE(db.Run("INSERT INTO t VALUES (1, 'a'), (2, 'b')"));
  const std::string_view select = "SELECT v FROM t WHERE k >= ?1 ORDER BY k";
  sqlite3_stmt* first = nullptr;
  {
    auto st = db.Prepare(select);
    ASSERT_TRUE(st && st->Bind(1, 1));
    ASSERT_TRUE(*st->Step());  // left in the middle of its rows
    first = st->raw();
  }
  {
    auto again = db.Prepare(select);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->raw(), first);
    EXPECT_FALSE(*again->Step());  // unbound: ?1 is NULL and no row matches
    again->Reset();
    ASSERT_TRUE(again->Bind(1, 2));
    ASSERT_TRUE(*again->Step());  // from the first row again
    EXPECT_EQ(again->Text(0), "b");
    auto other = db.Prepare(select);  // the same text while the first is in use
    ASSERT_TRUE(other);
    EXPECT_NE(other->raw(), first);
  }
  EXPECT_EQ(One(db, "SELECT count(*) FROM t"), "2");
  // Statements waiting in the cache do not keep the connection open; one still held is
  // finalised after it.
  auto held = db.Prepare("SELECT k FROM t");
  ASSERT_TRUE(held);
  held = Stmt();
  EXPECT_TRUE(db.Close());
  DB second = Raw(home.Root() + "/t.db");
  auto kept = second.Prepare(select);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(second.Close());  // still held, as before
  kept = Stmt();
}

// A name that reads as a URI (SQLite here is built with URI names on) still names that file.
// A handle that stamps its writes: each statement that changes rows outside a transaction
// commits with one stamp, a Tx with one at its commit, one that changes nothing with none; a
// caller still reads the rows its statement changed; a COMMIT that would leave a change
// unstamped is refused, and a blob written in place must be inside a Tx.
TEST(SqliteWrapper, EveryWriteOfAStampingHandleCarriesTheStamp) {
  test::TempHome home;
  DB db = Raw(home.Root() + "/t.db");
  ExecOK(db,
         "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB); CREATE TABLE stamp (n INTEGER);"
         "INSERT INTO stamp VALUES (0);");
  db.StampWrites("UPDATE stamp SET n = n + 1");
  auto stamps = [&] { return One(db, "SELECT n FROM stamp"); };

  auto n = db.Run("INSERT INTO t (k, v) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(stamps(), "1");
  n = db.Run("UPDATE t SET v = 'z' WHERE k = 9");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(stamps(), "1") << "a write that changed nothing carries no stamp";
  ExecOK(db, "DELETE FROM t WHERE k = 3; PRAGMA user_version = 7;");
  EXPECT_EQ(stamps(), "2");
  EXPECT_FALSE(db.InTransaction());

  {
    auto tx = Tx::Begin(db);
    ASSERT_TRUE(tx);
    ExecOK(db, "UPDATE t SET v = 'y' WHERE k = 1");
    ExecOK(db, "UPDATE t SET v = 'x' WHERE k = 2");
    EXPECT_EQ(db.Changes(), 1);
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(stamps(), "3");
  {
    auto tx = Tx::Begin(db);
    ASSERT_TRUE(tx);
    EXPECT_EQ(One(db, "SELECT count(*) FROM t"), "2");
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(stamps(), "3");

  ExecOK(db, "BEGIN IMMEDIATE; UPDATE t SET v = 'w' WHERE k = 1;");
  auto bypass = db.Exec("COMMIT");
  EXPECT_FALSE(bypass);
  if (db.InTransaction()) ExecOK(db, "ROLLBACK");
  EXPECT_EQ(One(db, "SELECT v FROM t WHERE k = 1"), "y") << "an unstamped commit went through";

  auto rowid = db.QueryInt("SELECT rowid FROM t WHERE k = 2");
  ASSERT_TRUE(rowid && *rowid);
  EXPECT_FALSE(db.OpenBlob("t", "v", **rowid));
  {
    auto tx = Tx::Begin(db);
    ASSERT_TRUE(tx);
    ExecOK(db, "UPDATE t SET v = zeroblob(2) WHERE k = 2");
    auto blob = db.OpenBlob("t", "v", **rowid);
    ASSERT_TRUE(blob) << blob.error().text();
    ASSERT_TRUE(blob->Write("ok", 0));
    ASSERT_TRUE(blob->Close());
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(One(db, "SELECT CAST(v AS TEXT) FROM t WHERE k = 2"), "ok");
  EXPECT_EQ(stamps(), "4");
}

TEST(SqliteWrapper, OpensANameThatLooksLikeAURIAsAPath) {
  test::TempHome home;  // the working directory
  const std::string name = "file:x.db?mode=memory#y";
  {
    auto db = DB::OpenFile(name);
    ASSERT_TRUE(db) << db.error().message;
    ExecOK(*db, "CREATE TABLE t (k)");
  }
  EXPECT_TRUE(std::filesystem::exists(name));
  EXPECT_FALSE(std::filesystem::exists("x.db"));
  auto ro = DB::OpenReadOnly(name);
  ASSERT_TRUE(ro);
  EXPECT_EQ(One(*ro, "SELECT count(*) FROM sqlite_master"), "1");
}

}  // namespace
}  // namespace vorn::storage
