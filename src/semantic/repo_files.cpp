/*
 * Builds the sorted, capped list of files for the index. listRepositoryFiles asks git for the
 * paths, drops those the name rules reject, asks git for the attributes of the rest, and then
 * checks what is left on disk. When git cannot list the root, the walk takes over with the same
 * name and size rules, but without ignore rules or attributes. Both routes end in sortAndCap.
 */
#include "semantic/repo_files.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/files.h"
#include "base/strings.h"
#include "semantic/git.h"

namespace vorn::semantic {
namespace {

namespace fs = std::filesystem;
using base::TrimSpace;

// Matched case-sensitively against a whole path component, so "build" is skipped but "Build" and
// "builder" are not.
const std::unordered_set<std::string_view>& codeSkipDirNames() {
  static const std::unordered_set<std::string_view> names = {
      ".git",    "node_modules", "dist",          "build",    ".next",         "coverage",
      "vendor",  ".turbo",       ".cache",        "target",   "__pycache__",   ".venv",
      "venv",    ".idea",        ".vscode",       ".vorn",    ".terraform",    "Pods",
      ".gradle", ".mypy_cache",  ".pytest_cache", "testdata", "__snapshots__", "__fixtures__",
  };
  return names;
}

// Entries need the leading dot and lower case, because the lookup uses the lower-cased name from
// its last dot on.
const std::unordered_set<std::string_view>& codeSkipExtensions() {
  static const std::unordered_set<std::string_view> exts = {
      ".png",  ".jpg",    ".jpeg",    ".gif", ".webp", ".ico",   ".svg", ".bmp",   ".tiff", ".avif",
      ".woff", ".woff2",  ".ttf",     ".otf", ".eot",  ".mp4",   ".mp3", ".wav",   ".mov",  ".avi",
      ".webm", ".zip",    ".tar",     ".gz",  ".bz2",  ".xz",    ".7z",  ".rar",   ".pdf",  ".exe",
      ".dll",  ".so",     ".dylib",   ".a",   ".o",    ".class", ".jar", ".wasm",  ".bin",  ".dat",
      ".db",   ".sqlite", ".sqlite3", ".pyc", ".pdb",  ".lock",  ".map", ".ipynb",
  };
  return exts;
}

// Lower case here also matches "Cargo.lock", since the name is lower-cased before the lookup.
const std::unordered_set<std::string_view>& codeSkipBaseNames() {
  static const std::unordered_set<std::string_view> names = {
      "package-lock.json", "yarn.lock",   "pnpm-lock.yaml", "bun.lockb",    "go.sum",
      "cargo.lock",        "poetry.lock", "composer.lock",  "gemfile.lock",
  };
  return names;
}

const char* const indexExcludingAttributes[] = {"linguist-vendored", "linguist-generated"};

// Sorting comes before the cut, so the files kept are the first by path, whatever order they were
// listed in.
void sortAndCap(std::vector<repoFile>& files) {
  std::sort(files.begin(), files.end(), [](const repoFile& a, const repoFile& b) { return a.path < b.path; });
  if (files.size() > codeMaxFiles) files.resize(codeMaxFiles);
}

std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Whether a listed path's folder really lies in the repository: the index can still name a path
// whose folder was replaced by a link that leads out of the tree. Answers are kept per folder.
class InsideRoot {
 public:
  // A root that cannot be resolved is compared as given.
  explicit InsideRoot(const std::string& root) : root_(root), real_root_(RealPath(root).value_or(root)) {}
  bool operator()(std::string_view rel) {
    size_t slash = rel.rfind('/');
    // A file directly in the root has no folder that could lead elsewhere.
    if (slash == std::string_view::npos) return true;
    std::string dir(rel.substr(0, slash));
    auto it = known_.find(dir);
    if (it != known_.end()) return it->second;
    auto real = RealPath(root_ + "/" + dir);
    // The added slash keeps "/src/app-old" from passing as inside "/src/app"; the root "/" already
    // ends in one. A folder that cannot be resolved counts as outside.
    bool inside =
        real && (*real == real_root_ || real->starts_with(real_root_ == "/" ? "/" : real_root_ + "/"));
    known_.emplace(std::move(dir), inside);
    return inside;
  }

 private:
  std::string root_, real_root_;
  std::unordered_map<std::string, bool> known_;
};

}  // namespace

bool shouldIndexRepoPath(std::string_view path) {
  if (path.empty()) return false;
  const auto& dirs = codeSkipDirNames();
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The last component is tested too, so a plain file named "target" is left out as well.
    if (dirs.contains(part)) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string base = base::ToLower(base::path::Base(path));
  if (codeSkipBaseNames().contains(base)) return false;
  if (base.ends_with(".min.js") || base.ends_with(".min.css")) return false;
  size_t dot = base.rfind('.');
  // Only the last suffix counts: "data.tar.gz" is looked up as ".gz", and a name without a dot
  // passes.
  if (dot != std::string::npos && codeSkipExtensions().contains(std::string_view(base).substr(dot)))
    return false;
  return true;
}

// On false, paths is left as it was and listRepositoryFiles falls back to the walk.
bool gitTrackedFiles(Context ctx, const std::string& root, std::vector<std::string>& paths) {
  auto r = runGit(ctx, root, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"});
  if (!r || !r->ok()) return false;
  std::unordered_set<std::string_view> seen;
  std::string_view out = r->out;
  std::vector<std::string> listed;
  size_t start = 0;
  while (start < out.size()) {
    size_t nul = out.find('\0', start);
    if (nul == std::string_view::npos) nul = out.size();
    std::string entry = TrimSpace(out.substr(start, nul - start));
    start = nul + 1;
    if (!entry.empty()) listed.push_back(std::move(entry));
  }
  paths.clear();
  paths.reserve(listed.size());
  for (auto& p : listed) {
    // Copied, not moved: seen holds views into the strings of listed, which must stay intact until
    // the loop ends. Repeats occur because a path in a merge conflict can be listed once per
    // stage.
    if (seen.insert(p).second) paths.push_back(p);
  }
  return true;
}

// Best effort: when git fails, the set is empty and no path is excluded.
std::set<std::string> excludedByGitAttributes(Context ctx, const std::string& root,
                                              const std::vector<std::string>& paths) {
  std::set<std::string> excluded;
  if (paths.empty()) return excluded;
  std::string input;
  for (const auto& p : paths) {
    input += p;
    input += '\0';
  }
  std::vector<std::string> args{"check-attr", "-z", "--stdin"};
  for (const char* a : indexExcludingAttributes) args.emplace_back(a);
  auto r = runGit(ctx, root, args, std::move(input));
  if (!r || !r->ok()) return excluded;
  std::vector<std::string_view> fields;
  std::string_view out = r->out;
  for (size_t start = 0; start < out.size();) {
    size_t nul = out.find('\0', start);
    if (nul == std::string_view::npos) nul = out.size();
    fields.push_back(out.substr(start, nul - start));
    start = nul + 1;
  }
  // Each record is path, attribute, value, so with two attributes a path yields two records and
  // either one can exclude it. A bare attribute reads "set"; "unset" and "unspecified" keep the
  // file. An incomplete record at the end is ignored.
  for (size_t i = 0; i + 3 <= fields.size(); i += 3) {
    std::string_view value = fields[i + 2];
    if (value == "set" || value == "true") excluded.emplace(fields[i]);
  }
  return excluded;
}

Result<std::vector<repoFile>> walkRepositoryFiles(const std::string& root) {
  std::vector<repoFile> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return Fail(base::files::PathError("lstat", root, ec.value()));
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  const auto& skip = codeSkipDirNames();
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    const fs::directory_entry& entry = *it;
    std::error_code sec;
    // The status of the entry itself, not of a link's target, so symbolic links are neither
    // entered nor listed.
    fs::file_status st = entry.symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      if (skip.contains(entry.path().filename().native())) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    const std::string& full = entry.path().native();
    if (!full.starts_with(prefix)) continue;
    std::string rel = full.substr(prefix.size());
    if (!shouldIndexRepoPath(rel)) continue;
    auto size = entry.file_size(sec);
    if (sec || size > static_cast<uintmax_t>(codeMaxFileBytes)) continue;
    files.push_back({std::move(rel), static_cast<int64_t>(size)});
  }
  sortAndCap(files);
  return files;
}

Result<std::vector<repoFile>> listRepositoryFiles(Context ctx, const std::string& root) {
  std::vector<std::string> paths;
  if (!gitTrackedFiles(ctx, root, paths)) return walkRepositoryFiles(root);
  std::vector<std::string> candidates;
  candidates.reserve(paths.size());
  for (auto& p : paths) {
    if (shouldIndexRepoPath(p)) candidates.push_back(std::move(p));
  }
  std::set<std::string> excluded = excludedByGitAttributes(ctx, root, candidates);
  InsideRoot inside(root);
  std::vector<repoFile> files;
  files.reserve(candidates.size());
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  for (auto& p : candidates) {
    if (excluded.contains(p)) continue;
    struct stat st {};
    // The index still names files deleted from the work tree; they fail here and are passed over.
    if (::lstat((prefix + p).c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_size > codeMaxFileBytes) continue;
    // lstat does not follow a link in the last component but does follow those in the folders
    // above it, so the folder needs its own check.
    if (!inside(p)) continue;
    files.push_back({std::move(p), static_cast<int64_t>(st.st_size)});
  }
  sortAndCap(files);
  return files;
}

}  // namespace vorn::semantic
