#pragma once
// Cursor's files for tests: its global state database built with sqlite3 from the SQL fixture,
// and the workspace descriptors that name a conversation's folder.
#include <cstdint>
#include <string>

namespace vorn::test {

// Builds the database at path (folders created) from tests/capture/testdata/cursor_state.sql
// with $root, $other and $now bound; fails the test when sqlite3 does.
void BuildCursorState(const std::string& path, const std::string& root, const std::string& other,
                      int64_t now);

// <Cursor config>/User/workspaceStorage/<id>/workspace.json whose "folder" is folder as a
// file:// URI, percent-encoded as Cursor writes it.
void WriteCursorWorkspace(const std::string& storageDir, const std::string& id, const std::string& folder);

}  // namespace vorn::test
