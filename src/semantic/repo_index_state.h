#pragma once
// The local manifest of a namespace's code index: what each indexed file hashed to and the
// content hashes of its chunks, so the next run re-embeds only what changed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::semantic {

inline constexpr int repoIndexStateVersion = 1;
inline constexpr int CodeChunkerVersion = 5;
inline constexpr int IndexSchemaVersion = 2;

struct FileIndexState {
  std::string Hash;  // SHA-256 of the file's bytes, lower-case hex
  int64_t Size = 0;
  std::vector<std::string> ChunkHashes;  // by chunk index
};

struct RepoIndexState {
  int Version = 0;
  std::string Namespace;
  std::string RepoFullName;
  std::string RepoRoot;
  std::string EmbeddingModel;
  int Dimensions = 0;
  int ChunkerVersion = 0;
  int SchemaVersion = 0;
  std::string CommitID;                         // left out of the file when empty
  int64_t UpdatedAt = 0;                        // Unix seconds of the save
  std::map<std::string, FileIndexState> Files;  // by repository-relative path, in byte order

  // Written by the same settings for the same repository. A different full name makes every
  // row id different, so it counts as incompatible too.
  bool Compatible(std::string_view ns, std::string_view repoFullName, std::string_view model, int dimensions,
                  int chunkerVersion, int schemaVersion) const;
  std::vector<std::string> SortedFiles() const;
};

// <home>/index/<namespace as a file name>.json
Result<std::string> RepoIndexStatePath(std::string_view ns);
// None when the file is missing or does not decode.
std::optional<RepoIndexState> LoadRepoIndexState(const std::string& path);
// Sets the version and the save time; written atomically with mode 0600.
Status SaveRepoIndexState(const std::string& path, RepoIndexState* state);

// The manifest as it is written: compact JSON and a newline.
Result<std::string> encodeRepoIndexState(const RepoIndexState& state);
Result<RepoIndexState> decodeRepoIndexState(std::string_view text);

}  // namespace vorn::semantic
