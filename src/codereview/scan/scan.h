#pragma once
// The repository scan: the files of the repository (or of the focus directory), without reading
// them, and the facts later stages build on; the path predicates the stages share.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "codereview/review.h"
#include "codereview/scan/git_readonly.h"

namespace vorn::codereview {

// The Go files of one directory.
struct PackageFact {
  std::string Path;  // "." for the repository root
  int GoFiles = 0;   // non-test .go files directly in it
  int TestFiles = 0;
  bool PublicName = false;  // not the root, last segment not beginning with "internal"
};

struct RepoFacts {
  // README.md, AGENTS.md, CONTEXT.md, docs/: the name the root holds in any letter case (for
  // the README, else a README of any extension or none), else the name itself, not present.
  std::vector<FilePresence> Docs;
  std::vector<std::string> ADRFiles;
  std::vector<std::string> DependencyFiles;
  // The manifests among them (package.json, Cargo.toml) without a lockfile beside them that the
  // lockfile at the root of their workspace locks.
  std::vector<std::string> WorkspaceLocked;
  std::vector<std::string> Files;
  std::vector<PackageFact> GoPackages;
  int TestFileCount = 0;
  int TrackedFileCount = 0;

  void addFile(const std::string& rel);
  void finalize();
  // Whether the well-known document (README.md, AGENTS.md, CONTEXT.md, docs/) is at the root, by
  // any letter case (README.md also as README.rst, README ...); its name as the root holds it, or
  // "" when absent.
  bool docPresent(std::string_view doc) const;
  std::string docPath(std::string_view doc) const;
  // Plain sentences about what is missing.
  std::vector<std::string> observations() const;
};

class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual Result<RepoFacts> Scan(const Context& ctx, const std::string& repo_root,
                                 const std::string& focus) const = 0;
};

class LocalScanner final : public Scanner {
 public:
  // On a failed directory walk the error carries no facts; scanRepo keeps the partial ones.
  Result<RepoFacts> Scan(const Context& ctx, const std::string& repo_root,
                         const std::string& focus) const override;
};

// The four well-known documents of the root, matched by any letter case against one listing of
// the root, as a case-insensitive file system would find them; each with the name found.
std::vector<FilePresence> rootDocs(const std::string& repo_root);
// The tracked files of the scratch index, in git's order; false when git fails.
bool gitTrackedFiles(const Context& ctx, std::string_view repo_root, std::vector<std::string>& files);
// The Rust sources among files that hold unit tests of their own (`#[test]`, `#[cfg(test)]`).
int rustFilesWithTests(const std::string& repo_root, const std::vector<std::string>& files);
// Fills facts; an error only from the directory walk that stands in when git cannot list files.
Status scanRepo(const Context& ctx, const std::string& repo_root, const std::string& focus, RepoFacts& facts);

// The changed files of a working-tree change (blank range) that the scan would list once added
// but did not: new files not yet `git add`ed. The rules and hints read them with the scanned
// files, all their lines new, as the models already do. Never any file of a range.
std::vector<std::string> unlistedChangedFiles(const std::vector<std::string>& changed, std::string_view range,
                                              const RepoFacts& facts, std::string_view focus);

// The package.json and Cargo.toml files among them with no lockfile beside them that their
// workspace's root lockfile locks (workspaceLockfile).
std::vector<std::string> workspaceLockedManifests(const std::string& repo_root,
                                                  const std::vector<std::string>& dependency_files);

bool inFocus(std::string_view rel, std::string_view focus);
bool skipDir(std::string_view rel);
bool skipFile(std::string_view rel);
bool isDependencyFile(std::string_view rel);
// The code index's test too (semantic::IsTestPath): one answer for the count, rules and index.
bool isTestFile(std::string_view rel);
std::vector<std::string> adrFiles(const std::vector<std::string>& files);
std::vector<PackageFact> goPackages(const std::vector<std::string>& files);
// Whether the joined path can be queried (file or directory).
bool exists(std::string_view root, std::string_view rel);

}  // namespace vorn::codereview
