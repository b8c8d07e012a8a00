/*
 * Fills a RepoFacts: the root documents first, then the paths git lists or, when git fails, those
 * a directory walk finds. Both sources pass the focus and skipFile filters before addFile counts a
 * path. The derived lists come last, because they read the completed Files and DependencyFiles.
 * Rust sources are opened only when no test file was counted by name. The path predicates at the
 * end hold no state and are shared with other stages.
 */
#include "codereview/scan/scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "codereview/scan/workspaces.h"
#include "semantic/test_path.h"

namespace vorn::codereview {

using base::ToLower;

namespace {

bool hasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The well-known documents in the order of RepoFacts::Docs.
constexpr std::string_view kRootDocs[] = {"README.md", "AGENTS.md", "CONTEXT.md", "docs"};

// Whether a root entry is the README: README.md by any case, or a file README with any
// extension or none (README, README.rst, readme.txt).
bool readmeName(std::string_view name, bool is_dir) {
  // The length is tested first, so name[6] is read only when it exists: "README" and "readme.txt"
  // pass, "READMEs" does not.
  if (is_dir || name.size() < 6 || !base::EqualFold(name.substr(0, 6), "README")) return false;
  return name.size() == 6 || name[6] == '.';
}

// The directory entries in lexical order, or the error of opening the directory.
Status readDirSorted(const std::string& dir, std::vector<std::pair<std::string, bool>>& entries) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(base::files::PathError("open", dir, errno));
  // readdir returns null both at the end and on an error, and only errno tells the two apart, so
  // it has to be cleared before the loop.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the entry type. lstat does not follow links, so a link to a
    // directory counts as a file here, as it does with a reported type, and the walk cannot loop
    // through it.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::move(name), is_dir);
  }
  // Saved before closedir, which may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(base::files::PathError("readdirent", dir, err));
  std::sort(entries.begin(), entries.end());
  return {};
}

// Depth first in lexical order, skipping pruned directories; stops at the first error.
Status walk(const std::string& root, const std::string& rel, const std::string& focus, RepoFacts& facts) {
  std::vector<std::pair<std::string, bool>> entries;
  // An empty rel stands for the root. Child paths are built relative to it with "/", the form git
  // lists, so later code treats both sources alike.
  if (auto st = readDirSorted(rel.empty() ? root : root + "/" + rel, entries); !st) return st;
  for (const auto& [name, is_dir] : entries) {
    std::string child = rel.empty() ? name : rel + "/" + name;
    if (is_dir) {
      if (skipDir(child)) continue;
      if (auto st = walk(root, child, focus, facts); !st) return st;
      continue;
    }
    // The focus filters files, not directories: the walk also descends outside the focus, and an
    // unreadable directory there ends it too.
    if ((focus.empty() || inFocus(child, focus)) && !skipFile(child)) facts.addFile(child);
  }
  return {};
}

}  // namespace

// Works in two passes: the first notes which directories hold a lockfile of their own, the second
// asks workspaceLockfile about the manifests left over. The result keeps the order of the input.
std::vector<std::string> workspaceLockedManifests(const std::string& repo_root,
                                                  const std::vector<std::string>& dependency_files) {
  static const std::set<std::string, std::less<>> js_locks = {"pnpm-lock.yaml", "yarn.lock",
                                                              "package-lock.json", "bun.lock", "bun.lockb"};
  // The prefix keeps the two ecosystems apart: a Cargo.lock in "web" is stored as "cargo:web" and
  // does not cover web/package.json, which looks for "js:web".
  std::set<std::string, std::less<>> locked_dirs;
  for (const auto& f : dependency_files) {
    const std::string name = base::path::Base(f);
    if (js_locks.contains(name)) locked_dirs.insert("js:" + base::path::Dir(f));
    if (name == "Cargo.lock") locked_dirs.insert("cargo:" + base::path::Dir(f));
  }
  std::vector<std::string> out;
  for (const auto& f : dependency_files) {
    const std::string name = base::path::Base(f);
    const char* kind = name == "package.json" ? "js:" : name == "Cargo.toml" ? "cargo:" : nullptr;
    if (!kind || locked_dirs.contains(kind + base::path::Dir(f))) continue;
    if (workspaceLockfile(repo_root, f)) out.push_back(f);
  }
  return out;
}

// Does no filtering and no duplicate check: callers apply the focus and skipFile first, and a path
// added twice counts twice.
void RepoFacts::addFile(const std::string& rel) {
  TrackedFileCount++;
  Files.push_back(rel);
  if (isDependencyFile(rel)) DependencyFiles.push_back(rel);
  if (isTestFile(rel)) TestFileCount++;
}

// Call it after the last addFile. The walk's order can differ from plain path order: it visits
// directory "a" before the file "a.txt", while "a.txt" sorts before "a/x" because '.' is less than
// '/'.
void RepoFacts::finalize() {
  // git lists its files in order already.
  if (!std::is_sorted(Files.begin(), Files.end())) std::sort(Files.begin(), Files.end());
  GoPackages = goPackages(Files);
}

bool RepoFacts::docPresent(std::string_view doc) const { return !docPath(doc).empty(); }

// The first matching entry of Docs decides. rootDocs stores the directory with a slash, so ask for
// "docs/", not "docs".
std::string RepoFacts::docPath(std::string_view doc) const {
  // The README is found under any of its names (README.rst for README.md).
  const bool readme = base::EqualFold(doc, "README.md");
  for (const auto& d : Docs)
    if (base::EqualFold(d.Path, doc) || (readme && readmeName(d.Path, false))) return d.Present ? d.Path : "";
  return "";
}

// Reads the final counts, so call it after the scan. A missing docs/ directory is not reported.
std::vector<std::string> RepoFacts::observations() const {
  std::vector<std::string> out;
  for (const char* doc : {"README.md", "AGENTS.md", "CONTEXT.md"})
    if (!docPresent(doc)) out.push_back(std::string("`") + doc + "` is missing.");
  if (DependencyFiles.empty()) out.push_back("No dependency manifest was detected.");
  if (TestFileCount == 0) out.push_back("No test files were detected.");
  return out;
}

// With -z git ends each name with NUL and does not quote unusual ones, so names holding spaces or
// newlines arrive intact. On failure files is left as it was.
bool gitTrackedFiles(const Context& ctx, std::string_view repo_root, std::vector<std::string>& files) {
  auto r = gitCommand(ctx, repo_root, {"ls-files", "-z"}).Run();
  if (!r || !r->ok()) return false;
  files = splitNul(r->out);
  return true;
}

// Returns one entry per well-known document, in the order of kRootDocs, present or not. With
// "Readme.md" and "readme.txt" in the root, the README entry is "Readme.md".
std::vector<FilePresence> rootDocs(const std::string& repo_root) {
  std::vector<std::pair<std::string, bool>> names;
  const bool listed = readDirSorted(repo_root, names).has_value();
  std::vector<FilePresence> out;
  for (std::string_view doc : kRootDocs) {
    // The exact name first, else the first in byte order that differs only in letter case; for
    // the README, else the first README of another extension.
    std::string found, other;
    // The names are sorted, so the first hit is the lowest in byte order. Only an exact match ends
    // the loop, since one may still follow a match by letter case.
    for (const auto& [name, is_dir] : names) {
      if (name == doc) {
        found = name;
        break;
      }
      if (found.empty() && base::EqualFold(name, doc)) found = name;
      if (other.empty() && doc == "README.md" && readmeName(name, is_dir)) other = name;
    }
    if (found.empty()) found = other;
    // Without a listing there is nothing to match against, so the exact name is tried directly on
    // disk.
    if (!listed) found = doc;
    const bool present = !found.empty() && exists(repo_root, found);
    // An absent document keeps its well-known name, so docPath can still find the entry and see
    // that it is not present.
    std::string path = present ? found : std::string(doc);
    if (doc == "docs") path += "/";
    out.push_back({std::move(path), present});
  }
  return out;
}

int rustFilesWithTests(const std::string& repo_root, const std::vector<std::string>& files) {
  // Rust keeps unit tests in the module they test (`#[cfg(test)] mod tests`), so a crate with no
  // test file by name may still be well tested. Read only when no file counted, and bounded.
  constexpr size_t kMaxFiles = 2000, kMaxBytes = 512 * 1024;
  int found = 0;
  size_t read = 0;
  for (const auto& rel : files) {
    if (!rel.ends_with(".rs")) continue;
    // Only .rs files use up the allowance, and a file that cannot be read still counts against it.
    if (++read > kMaxFiles) break;
    // A failed read counts as no tests, and a file holding both markers counts once.
    auto text = base::files::ReadFileWithin(repo_root, rel, kMaxBytes);
    if (text &&
        (text->find("#[test]") != std::string::npos || text->find("#[cfg(test)]") != std::string::npos))
      found++;
  }
  return found;
}

// The order matters: the locked manifests need the dependency files, and the ADR list and Go
// packages need every path added.
Status scanRepo(const Context& ctx, const std::string& repo_root, const std::string& focus,
                RepoFacts& facts) {
  facts.Docs = rootDocs(repo_root);
  Status result;
  // A successful but empty listing is accepted as it is; the walk runs only when git fails.
  if (std::vector<std::string> tracked; gitTrackedFiles(ctx, repo_root, tracked)) {
    // skipDir is not applied here, so a tracked file under vendor/ or dist/ is listed, while the
    // walk would prune those directories.
    for (const auto& rel : tracked) {
      if (!focus.empty() && !inFocus(rel, focus)) continue;
      if (skipFile(rel)) continue;
      facts.addFile(rel);
    }
  } else {
    // The error is held until the end, so the facts gathered before it are still sorted and
    // completed for the caller.
    result = walk(repo_root, "", focus, facts);
  }
  std::sort(facts.DependencyFiles.begin(), facts.DependencyFiles.end());
  facts.WorkspaceLocked = workspaceLockedManifests(repo_root, facts.DependencyFiles);
  facts.ADRFiles = adrFiles(facts.Files);
  facts.finalize();
  // For a repository counted this way, TestFileCount is the number of Rust sources with tests
  // inside, not of test files.
  if (facts.TestFileCount == 0) facts.TestFileCount = rustFilesWithTests(repo_root, facts.Files);
  return result;
}

Result<RepoFacts> LocalScanner::Scan(const Context& ctx, const std::string& repo_root,
                                     const std::string& focus) const {
  RepoFacts facts;
  if (auto st = scanRepo(ctx, repo_root, focus, facts); !st) return Fail(st.error());
  return facts;
}

std::vector<std::string> unlistedChangedFiles(const std::vector<std::string>& changed, std::string_view range,
                                              const RepoFacts& facts, std::string_view focus) {
  std::vector<std::string> out;
  if (!base::IsBlank(range)) return out;
  // Checked once for all lookups: finalized facts allow a binary search, and facts in another
  // order still get a correct linear one.
  const bool sorted = std::is_sorted(facts.Files.begin(), facts.Files.end());
  std::set<std::string, std::less<>> seen;
  for (const std::string& raw : changed) {
    std::string rel = base::TrimSpace(raw);
    // These filters mirror those of scanRepo, so a path the scan would have left out on purpose is
    // not reported as unlisted.
    if (rel.empty() || (!focus.empty() && !inFocus(rel, focus)) || skipFile(rel)) continue;
    const bool listed = sorted ? std::binary_search(facts.Files.begin(), facts.Files.end(), rel)
                               : std::find(facts.Files.begin(), facts.Files.end(), rel) != facts.Files.end();
    // The set takes a copy before rel is moved out, so a path named twice is returned once.
    if (!listed && seen.insert(rel).second) out.push_back(std::move(rel));
  }
  return out;
}

// Outer slashes and blanks of the focus are ignored, so "/src/" means "src". It covers "src" and
// "src/a.cpp" but not "src2/a.cpp", because a '/' must follow the prefix. An empty focus, or "/"
// alone, covers every path.
bool inFocus(std::string_view rel, std::string_view focus) {
  std::string f = base::TrimLeft(base::TrimRight(base::TrimSpace(focus), "/"), "/");
  if (f.empty()) return true;
  return rel == f || (rel.size() > f.size() && rel.starts_with(f) && rel[f.size()] == '/');
}

// Compares whole segments at any depth, with exact case: "web/dist/js" is skipped, "distribution"
// is not.
bool skipDir(std::string_view rel) {
  static const char* const names[] = {".vorn",  ".jj",    ".git",   "dist",     ".next",    "build",
                                      ".cache", ".turbo", "vendor", ".gocache", "coverage", "node_modules"};
  for (const auto& seg : base::Split(rel, "/"))
    for (const char* n : names)
      if (seg == n) return true;
  return false;
}

// Judges by the ending alone, in any letter case: "logo.PNG" is skipped.
bool skipFile(std::string_view rel) {
  static const char* const suffixes[] = {".png",  ".jpg",   ".jpeg", ".gif", ".webp", ".ico", ".svg",
                                         ".woff", ".woff2", ".ttf",  ".eot", ".mp4",  ".mp3", ".zip",
                                         ".tar",  ".gz",    ".pdf",  ".exe", ".dll",  ".so",  ".dylib"};
  std::string lower = ToLower(rel);
  for (const char* s : suffixes)
    if (hasSuffix(lower, s)) return true;
  return false;
}

// Unlike IsLockfilePath, this compares with exact case: "sub/Cargo.lock" counts, "cargo.lock" does
// not.
bool isDependencyFile(std::string_view rel) {
  static const char* const names[] = {"go.mod",          "go.sum",     "package.json",   "package-lock.json",
                                      "pnpm-lock.yaml",  "yarn.lock",  "bun.lock",       "bun.lockb",
                                      "Cargo.toml",      "Cargo.lock", "pyproject.toml", "poetry.lock",
                                      "requirements.txt"};
  std::string base = base::path::Base(rel);
  for (const char* n : names)
    if (base == n) return true;
  return false;
}

bool isTestFile(std::string_view rel) { return semantic::IsTestPath(rel); }

std::vector<std::string> adrFiles(const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    // The lower-cased copy serves only the match; the result keeps the path's own spelling.
    // "docs/ADR/0001.md" matches by directory, "notes/adr-7.md" by name.
    std::string lower = ToLower(f);
    std::string base = base::path::Base(lower);
    if (lower.find("/adr/") != std::string::npos || base.starts_with("adr-") || base.starts_with("adr_"))
      out.push_back(f);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Groups by directory without descending, so a parent does not count its children's files. The map
// yields the packages in path order, and a directory holding only tests still gets an entry.
std::vector<PackageFact> goPackages(const std::vector<std::string>& files) {
  std::map<std::string, PackageFact> byDir;
  for (const auto& f : files) {
    if (f.size() < 3 || !f.ends_with(".go")) continue;
    std::string dir = base::path::Dir(f);
    PackageFact& p = byDir[dir];
    p.Path = dir;
    if (isTestFile(f))
      p.TestFiles++;
    else
      p.GoFiles++;
    // Looks at the last segment only: "pkg/api" is public, "pkg/internalapi" is not.
    p.PublicName = dir != "." && !base::path::Base(dir).starts_with("internal");
  }
  std::vector<PackageFact> out;
  out.reserve(byDir.size());
  for (auto& [dir, p] : byDir) out.push_back(std::move(p));
  return out;
}

// stat follows links, so a link whose target is gone reads as absent, as does a path that may not
// be queried.
bool exists(std::string_view root, std::string_view rel) {
  struct stat st {};
  return ::stat(base::path::Join({root, rel}).c_str(), &st) == 0;
}

}  // namespace vorn::codereview
