#pragma once
// The steps that bring a vorn.db of any older shape up to date: schema, columns, tables and row
// repairs. Open's migration runs them inside its one write transaction.
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "base/error.h"
#include "storage/sqlite.h"

namespace vorn::storage {

// Asks git for the common directories before the write lock is taken, so other processes
// never wait on git. Best effort: whatever it misses is asked again under the lock.
std::map<std::pair<int64_t, std::string>, std::string> PrecomputeCommonDirs(DB& db);

// Runs the steps in order with the common directories PrecomputeCommonDirs found; the first
// failure ends the run with the step's prefix.
Status RunMigration(DB& db, std::map<std::pair<int64_t, std::string>, std::string> common_dirs);

}  // namespace vorn::storage
