/*
 * Puts editor state on disk for tests in two independent ways. The database comes from one script,
 * made of bound parameters followed by the SQL fixture, which is piped into the sqlite3 program on
 * PATH. The workspace descriptor is JSON assembled by hand.
 */
#include "support/cursor_state.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "platform/process.h"
#include "support/files.h"

namespace vorn::test {
namespace {

// Makes an SQL string literal by doubling embedded quotes, so it's becomes 'it''s'.
std::string sqlText(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

void BuildCursorState(const std::string& path, const std::string& root, const std::string& other,
                      int64_t now) {
  // Without .bail on the shell would carry on after a failed statement; .parameter init creates
  // the temp table that the inserts below fill.
  std::string script = ".bail on\n.parameter init\n";
  auto bind = [&](const std::string& name, const std::string& sql) {
    script += "INSERT INTO temp.sqlite_parameters VALUES ('" + name + "', " + sql + ");\n";
  };
  bind("$root", sqlText(root));
  bind("$other", sqlText(other));
  bind("$now", std::to_string(now));
  script += ReadAll(std::string(VORN_TEST_SOURCE_DIR) + "/tests/capture/testdata/cursor_state.sql");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  platform::RunOptions opts;
  opts.stdin_data = script;
  auto r = platform::Run({"sqlite3", path}, opts);
  ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message);
}

void WriteCursorWorkspace(const std::string& storageDir, const std::string& id, const std::string& folder) {
  static const char* kHex = "0123456789ABCDEF";
  std::string uri = "file://";
  // The unsigned type keeps UTF-8 bytes above 127 valid for isalnum and for the table index: a
  // blank (0x20) gives %20.
  for (unsigned char c : folder) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  WriteFile(storageDir + "/" + id + "/workspace.json", "{\n  \"folder\": \"" + uri + "\"\n}");
}

}  // namespace vorn::test
