#pragma once
// Pushed ranges whose capture could not be staged (the database stayed busy past the push's
// deadline), kept as small files in the vorn home until a later push or the background sync
// captures them.
#include <string>
#include <vector>

#include "base/error.h"

namespace vorn::capture::orchestrator {

struct KeptRange {
  std::string RepoRoot;
  std::string Base, Head;  // commit ids
  std::vector<std::string> Tools;
  std::string File;  // where it is kept; set by KeptRanges
};

Status KeepRange(const KeptRange& r);
// The ranges kept for repoRoot, oldest first; unreadable files are skipped.
std::vector<KeptRange> KeptRanges(const std::string& repoRoot);
// The repositories that have kept ranges, in the order of their oldest one.
std::vector<std::string> KeptRepoRoots();
void DropKeptRange(const KeptRange& r);

}  // namespace vorn::capture::orchestrator
