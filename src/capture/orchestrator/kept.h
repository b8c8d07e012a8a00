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
  // Commit ids; an empty base is the head's own history, the range a capture falls back to when
  // base..head holds none.
  std::string Base, Head;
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
