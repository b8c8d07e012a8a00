#pragma once
// The embedded schema script of vorn.db and the per-table pieces the migrations reuse.
#include <string_view>

namespace vorn::storage::schema {

// The whole script ("schema.sql"): every table in order, each followed by its indexes.
std::string_view Script();

// The script's statements for one table and its indexes; empty for an unknown table.
std::string_view Piece(std::string_view table);

// stacks and stack_changes with the later columns in place, for a database that has neither.
extern const std::string_view kStacksTables;

}  // namespace vorn::storage::schema
