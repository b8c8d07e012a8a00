#pragma once
// The embedded schema script of vorn.db and the per-table pieces the migrations reuse.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::storage::schema {

// The whole script ("schema.sql"): every table in order, each followed by its indexes.
std::string_view Script();

// The script's statements for one table and its indexes; empty for an unknown table.
std::string_view Piece(std::string_view table);

// The script's CREATE TABLE statement of table under another name (for a rebuild in a new
// column order); empty for an unknown table.
std::string CreateTableAs(std::string_view table, std::string_view name);

// stacks and stack_changes with the later columns in place, for a database that has neither.
extern const std::string_view kStacksTables;

// Indexes on columns that migrations add, created once those columns exist.
extern const std::string_view kSessionsRepoRootIndex;
extern const std::string_view kStacksHeadCommitIndex;
extern const std::string_view kCaptureShareableIndexes;

// The view capture_extracts_full: every extract row with its payload, its own or the shared one.
extern const std::string_view kCaptureExtractsFull;

// The name of every table and index that a finished migration leaves.
std::span<const std::string_view> ExpectedObjects();

}  // namespace vorn::storage::schema
