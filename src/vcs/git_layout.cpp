#include "vcs/git_layout.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>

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

// A file's content without the newlines and carriage returns git drops from its end.
std::optional<std::string> readGitFile(const std::string& path) {
  auto text = base::files::ReadFile(path);
  if (!text) return std::nullopt;
  std::string s = std::move(*text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A ref file's content as git reads it: blanks around it do not count.
std::optional<std::string> readRef(const std::string& path) {
  auto text = base::files::ReadFile(path);
  if (!text) return std::nullopt;
  return base::TrimSpace(*text);
}

// "ref: <target>" gives the target; anything else is no symbolic ref.
std::optional<std::string> symrefTarget(std::string_view content) {
  if (!content.starts_with("ref:")) return std::nullopt;
  return base::TrimSpace(content.substr(4));
}

bool isSymrefFile(const std::string& path) {
  auto content = readRef(path);
  return content && symrefTarget(*content);
}

// Slash-separated parts of the letters, digits, "_", "-" and "." that every ref name may hold,
// none empty, starting with "." or ending in ".lock": a name git takes as it is.
bool plainRefPart(std::string_view name) {
  if (name.empty()) return false;
  for (const auto& part : base::Split(name, "/")) {
    if (part.empty() || part.front() == '.' || part.ends_with(".lock") || part.find("..") != std::string::npos)
      return false;
    for (char c : part)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

bool usesReftable(const std::string& common_dir) {
  struct stat st {};
  return ::lstat((common_dir + "/reftable").c_str(), &st) == 0;
}

// The commit a branch ref names: its loose file, else packed-refs; empty for neither (unborn).
// nullopt when the loose file is not a plain id.
std::optional<std::string> refCommit(const std::string& common_dir, const std::string& ref) {
  const std::string loose = common_dir + "/" + ref;
  struct stat st {};
  if (::lstat(loose.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    auto content = readRef(loose);
    if (!content || !isFullObjectID(*content)) return std::nullopt;
    return *content;
  }
  if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
  auto packed = base::files::ReadFileIfExists(common_dir + "/packed-refs");
  if (!packed) return std::nullopt;
  if (!packed->has_value()) return std::string();
  for (const auto& line : base::Split(**packed, "\n")) {
    if (line.empty() || line[0] == '#' || line[0] == '^') continue;
    size_t sp = line.find(' ');
    if (sp != std::string::npos && std::string_view(line).substr(sp + 1) == ref &&
        isFullObjectID(std::string_view(line).substr(0, sp)))
      return line.substr(0, sp);
  }
  return std::string();
}

}  // namespace

std::optional<GitPaths> gitPathsFromLayout(const std::string& root) {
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
  // What git takes for a repository: HEAD in the git dir, objects and refs in the common dir.
  if (!base::files::IsRegular(*real_git_dir + "/HEAD") || !isDir(common + "/objects") ||
      !isDir(common + "/refs"))
    return std::nullopt;

  GitPaths p;
  p.WorktreeRoot = root;
  p.GitDir = base::path::Clean(*real_git_dir);
  p.CommonDir = base::path::Clean(common);
  return p;
}

HeadFiles headFromFiles(const GitPaths& paths) {
  HeadFiles head;
  if (paths.GitDir.empty() || paths.CommonDir.empty() || usesReftable(paths.CommonDir)) return head;
  auto content = readRef(paths.GitDir + "/HEAD");
  if (!content) return head;
  if (isFullObjectID(*content)) {  // detached
    head.known = true;
    head.commit = *content;
    return head;
  }
  auto target = symrefTarget(*content);
  if (!target) return head;
  if (!target->starts_with("refs/heads/") || target->size() == 11) {
    // git names no current branch for HEAD outside refs/heads.
    head.known = true;
    return head;
  }
  auto commit = refCommit(paths.CommonDir, *target);
  if (!commit) return head;  // a symbolic branch, or a file git would have to judge
  head.known = true;
  head.branch = target->substr(11);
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
  const std::string path = common_dir + "/refs/remotes/" + std::string(remote) + "/HEAD";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {true, ""};
    return {};
  }
  if (!S_ISREG(st.st_mode)) return {};
  auto content = readRef(path);
  if (!content) return {};
  auto target = symrefTarget(*content);
  if (!target) return {true, ""};
  // git checks the name it reads and follows a target that is itself symbolic.
  if (!target->starts_with("refs/") || !plainRefPart(std::string_view(*target).substr(5)) ||
      isSymrefFile(common_dir + "/" + *target))
    return {};
  return {true, *target};
}

}  // namespace vorn::vcs
