#include "vcs/git_layout.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "vcs/stack_sync.h"

namespace vorn::vcs {
namespace {

std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr size_t kMaxPathFile = PATH_MAX + 16;  // a .git file or commondir: "gitdir: " and a path

// A file's content without the newlines and carriage returns git drops from its end; only a
// regular file of a path's size.
std::optional<std::string> readGitFile(const std::string& path) {
  auto text = base::files::ReadRegularLimit(path, kMaxPathFile + 1);
  if (!text || text->size() > kMaxPathFile) return std::nullopt;
  std::string s = std::move(*text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A name from outside that becomes part of a path here (a remote's): slash-separated parts of
// the letters, digits, "_", "-" and "." that every ref name may hold, none empty, starting with
// "." or ending in ".lock".
bool plainRefPart(std::string_view name) {
  if (name.empty()) return false;
  for (const auto& part : base::Split(name, "/")) {
    if (part.empty() || part.front() == '.' || part.ends_with(".lock") ||
        part.find("..") != std::string::npos)
      return false;
    for (char c : part)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

bool gitSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A full ref name as git's own format check takes it: "refs/" and a rest without control
// characters, blanks, any of "~^:?*[\", "..", "@{", empty parts, a part beginning with "." or
// ending in ".lock", or a final "."; other bytes (UTF-8 too) are git's to keep. A branch may be
// called "feat+x" or "fix#12", and a name git refuses is left to git.
bool gitRefName(std::string_view name) {
  if (!name.starts_with("refs/") || name.ends_with('.') || name.find("..") != std::string_view::npos ||
      name.find("@{") != std::string_view::npos)
    return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos)
      return false;
  }
  for (const auto& part : base::Split(name.substr(5), "/"))
    if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return false;
  return true;
}

// A loose ref (or HEAD) as git's files backend reads it. A symbolic link whose text is a ref name
// is a symbolic ref to that name (core.preferSymlinkRefs makes them); git follows any other link
// and reads what it names, which is left to git here, as is anything but a plain id or "ref:".
struct LooseRef {
  enum Kind { kMissing, kID, kSymref, kUnknown };
  Kind kind = kUnknown;
  std::string value;  // the id, or the symbolic ref's target
};

constexpr size_t kMaxRefFile = 4096;  // a ref is one short line

LooseRef readLooseRef(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return {errno == ENOENT || errno == ENOTDIR ? LooseRef::kMissing : LooseRef::kUnknown, ""};
  if (S_ISLNK(st.st_mode)) {
    char buf[kMaxRefFile];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    std::string target(buf, static_cast<size_t>(n));
    if (!gitRefName(target)) return {};
    return {LooseRef::kSymref, std::move(target)};
  }
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxRefFile) return {};
  auto text = base::files::ReadRegularLimit(path, kMaxRefFile + 1);
  if (!text || text->size() > kMaxRefFile) return {};
  // git drops blanks at the end only; after "ref:" it skips them too.
  std::string_view content = *text;
  while (!content.empty() && gitSpace(content.back())) content.remove_suffix(1);
  if (content.starts_with("ref:")) {
    std::string_view target = content.substr(4);
    while (!target.empty() && gitSpace(target.front())) target.remove_prefix(1);
    if (!gitRefName(target)) return {};
    return {LooseRef::kSymref, std::string(target)};
  }
  if (isFullObjectID(content)) return {LooseRef::kID, std::string(content)};
  return {};
}

bool usesReftable(const std::string& common_dir) {
  struct stat st {};
  return ::lstat((common_dir + "/reftable").c_str(), &st) == 0;
}

// packed-refs as ref name -> id (empty when there is no such file); nullopt for a file that
// cannot be read or holds a line git would judge.
std::optional<std::map<std::string, std::string>> readPackedRefs(const std::string& common_dir) {
  auto packed = base::files::ReadFileIfExists(common_dir + "/packed-refs");
  if (!packed) return std::nullopt;
  std::map<std::string, std::string> refs;
  if (packed->has_value())
    for (const auto& line : base::Split(**packed, "\n")) {
      if (line.empty() || line[0] == '#' || line[0] == '^') continue;
      size_t sp = line.find(' ');
      if (sp == std::string::npos) return std::nullopt;
      std::string id = line.substr(0, sp), name = line.substr(sp + 1);
      if (!isFullObjectID(id) || !gitRefName(name)) return std::nullopt;
      refs.emplace(std::move(name), std::move(id));
    }
  return refs;
}

// The commit a branch ref names: its loose file, else packed-refs; empty for neither (unborn).
// nullopt when the loose ref is not a plain id (a symbolic branch, a file git would judge).
std::optional<std::string> refCommit(const std::string& common_dir, const std::string& ref) {
  LooseRef loose = readLooseRef(common_dir + "/" + ref);
  if (loose.kind == LooseRef::kID) return loose.value;
  if (loose.kind != LooseRef::kMissing) return std::nullopt;
  auto packed = readPackedRefs(common_dir);
  if (!packed) return std::nullopt;
  auto it = packed->find(ref);
  return it == packed->end() ? std::string() : it->second;
}

}  // namespace

namespace {

struct LayoutsRead {
  bool active = false;
  std::vector<std::pair<std::string, std::optional<GitPaths>>> read;
};
thread_local LayoutsRead layouts_read;

std::optional<GitPaths> readLayout(const std::string& root);

}  // namespace

LayoutReadOnce::LayoutReadOnce() : outer_(!layouts_read.active) { layouts_read.active = true; }

LayoutReadOnce::~LayoutReadOnce() {
  if (!outer_) return;
  layouts_read.active = false;
  layouts_read.read.clear();
}

std::optional<GitPaths> gitPathsFromLayout(const std::string& root) {
  if (!layouts_read.active) return readLayout(root);
  for (const auto& [r, paths] : layouts_read.read)
    if (r == root) return paths;
  auto paths = readLayout(root);
  layouts_read.read.emplace_back(root, paths);
  return paths;
}

namespace {

std::optional<GitPaths> readLayout(const std::string& root) {
  // git reports real paths; a root reached through a link is git's to resolve.
  if (root.empty() || root.front() != '/') return std::nullopt;
  if (realPath(root) != root) return std::nullopt;
  const std::string dot_git = root + "/.git";
  struct stat st {};
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  std::string git_dir;
  if (S_ISDIR(st.st_mode)) {
    git_dir = dot_git;
  } else if (S_ISREG(st.st_mode)) {
    // "gitdir: <path>", relative to the folder of the file.
    auto content = readGitFile(dot_git);
    if (!content || !content->starts_with("gitdir: ") || content->size() == 8) return std::nullopt;
    git_dir = content->substr(8);
    if (git_dir.front() != '/') git_dir = root + "/" + git_dir;
  } else {
    return std::nullopt;
  }
  auto real_git_dir = realPath(git_dir);
  if (!real_git_dir || !isDir(*real_git_dir)) return std::nullopt;

  std::string common = *real_git_dir;
  const std::string commondir_file = *real_git_dir + "/commondir";
  if (base::files::Exists(commondir_file)) {
    auto content = readGitFile(commondir_file);
    if (!content || content->empty()) return std::nullopt;
    std::string c = content->front() == '/' ? *content : *real_git_dir + "/" + *content;
    auto real_common = realPath(c);
    if (!real_common) return std::nullopt;
    common = *real_common;
  }
  // What git takes for a repository: HEAD in the git dir (a file, or a link naming a ref),
  // objects and refs in the common dir.
  LooseRef head = readLooseRef(*real_git_dir + "/HEAD");
  if ((head.kind != LooseRef::kID && head.kind != LooseRef::kSymref) || !isDir(common + "/objects") ||
      !isDir(common + "/refs"))
    return std::nullopt;

  GitPaths p;
  p.WorktreeRoot = root;
  p.GitDir = base::path::Clean(*real_git_dir);
  p.CommonDir = base::path::Clean(common);
  return p;
}

}  // namespace

bool noRepositoryFrom(const std::string& start_path) {
  auto real = realPath(start_path);
  if (!real || !isDir(*real)) return false;
  for (std::string dir = *real;; dir = base::path::Dir(dir)) {
    struct stat st {};
    for (const char* entry : {"/.git", "/HEAD"})
      if (::lstat((dir == "/" ? std::string(entry) : dir + entry).c_str(), &st) == 0 || errno != ENOENT)
        return false;
    if (dir == "/") return true;
  }
}

HeadFiles headFromFiles(const GitPaths& paths) {
  HeadFiles head;
  if (paths.GitDir.empty() || paths.CommonDir.empty() || usesReftable(paths.CommonDir)) return head;
  LooseRef ref = readLooseRef(paths.GitDir + "/HEAD");
  if (ref.kind == LooseRef::kID) {  // detached
    head.known = true;
    head.commit = std::move(ref.value);
    return head;
  }
  if (ref.kind != LooseRef::kSymref) return head;
  const std::string& target = ref.value;
  if (!target.starts_with("refs/heads/")) {
    // git names no current branch for HEAD outside refs/heads.
    head.known = true;
    return head;
  }
  auto commit = refCommit(paths.CommonDir, target);
  if (!commit) return head;
  head.known = true;
  head.branch = target.substr(11);
  head.commit = *commit;
  return head;
}

OriginHead originHeadFromTarget(std::string_view target) {
  constexpr std::string_view kRemotes = "refs/remotes/";
  if (target == "refs/remotes/origin/HEAD") return {true, ""};  // a plain ref, not a symref
  if (!target.starts_with(kRemotes) || target.ends_with("/HEAD")) return {};
  std::string_view rest = target.substr(kRemotes.size());
  size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= rest.size()) return {};
  return {true, std::string(rest.substr(slash + 1))};
}

OriginHead originHeadFromFiles(const std::string& common_dir) {
  RemoteHead head = remoteHeadFromFiles(common_dir, "origin");
  if (!head.answered) return {};
  if (head.target.empty()) return {true, ""};  // no such ref, or a plain one: no branch
  return originHeadFromTarget(head.target);
}

RemoteHead remoteHeadFromFiles(const std::string& common_dir, std::string_view remote) {
  if (common_dir.empty() || usesReftable(common_dir) || !plainRefPart(remote)) return {};
  LooseRef ref = readLooseRef(common_dir + "/refs/remotes/" + std::string(remote) + "/HEAD");
  // No such file, or a plain ref (packed refs are never symbolic): git fails.
  if (ref.kind == LooseRef::kMissing || ref.kind == LooseRef::kID) return {true, ""};
  if (ref.kind != LooseRef::kSymref) return {};
  // git follows a target that is itself symbolic.
  LooseRef target = readLooseRef(common_dir + "/" + ref.value);
  if (target.kind != LooseRef::kMissing && target.kind != LooseRef::kID) return {};
  return {true, ref.value};
}

bool eachFileUnder(const std::string& root, const std::string& prefix,
                   const std::function<bool(const std::string& name)>& fn, int depth) {
  auto entries = base::files::ReadDir(root + "/" + prefix);
  if (!entries) return entries.error().Is(ErrorKind::kNotFound);
  if (depth > 64) return false;
  for (const auto& e : *entries) {
    const std::string name = prefix + "/" + e.name;
    if (!(e.is_dir ? eachFileUnder(root, name, fn, depth + 1) : fn(name))) return false;
  }
  return true;
}

namespace {

// The loose refs under prefix, into refs; false on anything git would judge.
bool looseRefsUnder(const std::string& common_dir, const std::string& prefix,
                    std::map<std::string, std::string>& refs) {
  return eachFileUnder(common_dir, prefix, [&](const std::string& name) {
    // git's own lock files while it updates a ref; no ref of their own.
    if (name.ends_with(".lock")) return true;
    if (!gitRefName(name)) return false;
    LooseRef ref = readLooseRef(common_dir + "/" + name);
    if (ref.kind == LooseRef::kID)
      refs[name] = ref.value;
    else if (ref.kind == LooseRef::kSymref)
      refs.erase(name);  // listed by its target
    return ref.kind != LooseRef::kUnknown;
  });
}

}  // namespace

std::optional<RefTips> refTipsFromFiles(const std::string& common_dir) {
  if (common_dir.empty() || usesReftable(common_dir)) return std::nullopt;
  auto packed = readPackedRefs(common_dir);
  if (!packed) return std::nullopt;
  std::map<std::string, std::string> refs;
  for (auto& [name, id] : *packed)
    if (name.starts_with("refs/heads/") || name.starts_with("refs/remotes/")) refs[name] = std::move(id);
  // A loose ref stands in for its packed line.
  if (!looseRefsUnder(common_dir, "refs/heads", refs) || !looseRefsUnder(common_dir, "refs/remotes", refs))
    return std::nullopt;
  RefTips tips;
  for (auto& [name, id] : refs) {
    if (name.starts_with("refs/heads/")) {
      tips.branches[name.substr(11)] = id;
    } else {
      tips.remotes[name.substr(13)] = id;
      tips.remote_commits.insert(id);
    }
  }
  return tips;
}

std::optional<std::vector<std::string>> remoteRefCommitsFromFiles(const std::string& common_dir) {
  if (common_dir.empty() || usesReftable(common_dir)) return std::nullopt;
  auto packed = readPackedRefs(common_dir);
  if (!packed) return std::nullopt;
  // name -> id, or the target of a symbolic one (marked by its empty id).
  std::map<std::string, std::pair<std::string, std::string>> refs;
  for (auto& [name, id] : *packed)
    if (name.starts_with("refs/remotes/")) refs[name] = {id, ""};
  const bool read = eachFileUnder(common_dir, "refs/remotes", [&](const std::string& name) {
    if (name.ends_with(".lock")) return true;
    if (!gitRefName(name)) return false;
    LooseRef ref = readLooseRef(common_dir + "/" + name);
    if (ref.kind == LooseRef::kID) refs[name] = {ref.value, ""};
    if (ref.kind == LooseRef::kSymref) refs[name] = {"", ref.value};
    return ref.kind == LooseRef::kID || ref.kind == LooseRef::kSymref;
  });
  if (!read) return std::nullopt;
  std::vector<std::string> commits;
  commits.reserve(refs.size());
  for (const auto& [name, ref] : refs) {
    if (!ref.first.empty()) {
      commits.push_back(ref.first);
      continue;
    }
    // A symbolic ref to a plain ref; a chain, or one that names nothing, is git's to judge.
    auto target = refCommit(common_dir, ref.second);
    if (!target || target->empty()) return std::nullopt;
    commits.push_back(std::move(*target));
  }
  return commits;
}

std::optional<std::string> RefFiles::full(const std::string& ref) {
  LooseRef loose = readLooseRef(paths_.CommonDir + "/" + ref);
  if (loose.kind == LooseRef::kID) return loose.value;
  if (loose.kind != LooseRef::kMissing) return std::nullopt;  // a symbolic ref, a folder, ...
  if (!packed_) packed_.emplace(readPackedRefs(paths_.CommonDir));
  if (!*packed_) return std::nullopt;
  auto it = (**packed_).find(ref);
  return it == (**packed_).end() ? std::string() : it->second;
}

std::optional<std::string> RefFiles::resolve(std::string_view name) {
  if (paths_.GitDir.empty() || paths_.CommonDir.empty() || usesReftable(paths_.CommonDir))
    return std::nullopt;
  if (name == "HEAD") {
    HeadFiles head = headFromFiles(paths_);
    // An unborn branch names nothing; a HEAD outside refs/heads is git's to follow.
    if (!head.known || (head.commit.empty() && !head.branch)) return std::nullopt;
    return head.commit;
  }
  if (isFullObjectID(name)) return std::string(name);
  // What git would read otherwise than as a ref name: "@" forms, abbreviated ids, pseudo-refs
  // (ORIG_HEAD), the refs each worktree keeps apart, and names its format check refuses.
  const std::string ref(name);
  if (ref.empty() || ref.find('@') != std::string::npos || !gitRefName("refs/heads/" + ref) ||
      ref.starts_with("refs/"))
    return std::nullopt;
  const bool hex = ref.size() >= 4 && ref.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  const bool pseudo = ref.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos;
  if (hex || pseudo) return std::nullopt;
  for (const char* own : {"bisect/", "worktree/", "rewritten/", "main-worktree/", "worktrees/"})
    if (ref.starts_with(own)) return std::nullopt;
  // The first rule reads a file of that name in the git dir itself.
  struct stat st {};
  for (const std::string* dir : {&paths_.GitDir, &paths_.CommonDir})
    if (::lstat((*dir + "/" + ref).c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR))
      return std::nullopt;
  for (const char* rule : {"refs/", "refs/tags/", "refs/heads/", "refs/remotes/"}) {
    auto id = full(rule + ref);
    if (!id || !id->empty()) return id;
  }
  return full("refs/remotes/" + ref + "/HEAD");
}

std::optional<std::string> RefFiles::resolveRef(std::string_view name) {
  if (paths_.CommonDir.empty() || usesReftable(paths_.CommonDir)) return std::nullopt;
  const std::string ref(name);
  if (!(ref.starts_with("refs/heads/") || ref.starts_with("refs/remotes/")) || !gitRefName(ref))
    return std::nullopt;
  // git's lookup order: the name itself, then the rules that would find it under a prefix.
  for (const std::string& candidate : {ref, "refs/" + ref, "refs/tags/" + ref, "refs/heads/" + ref,
                                       "refs/remotes/" + ref, "refs/remotes/" + ref + "/HEAD"}) {
    auto id = full(candidate);
    if (!id || !id->empty()) return id;
  }
  return std::string();
}

}  // namespace vorn::vcs
