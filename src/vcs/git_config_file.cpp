#include "vcs/git_config_file.h"

#include <limits.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/files.h"
#include "base/strings.h"
#include "vcs/git_layout.h"

namespace vorn::vcs {
namespace {

// git's own character classes: ASCII only, and only these four count as space.
bool gitSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool gitAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool gitAlnum(int c) { return gitAlpha(c) || (c >= '0' && c <= '9'); }
bool keyChar(int c) { return gitAlnum(c) || c == '-'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// Characters as git's reader hands them out: CRLF as one newline, the end as a final newline.
class Source {
 public:
  explicit Source(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
  }
  int next() {
    if (at_ >= text_.size()) {
      eof_ = true;
      return '\n';
    }
    unsigned char c = static_cast<unsigned char>(text_[at_++]);
    if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') {
      ++at_;
      return '\n';
    }
    return c;
  }
  bool eof() const { return eof_; }

 private:
  std::string_view text_;
  size_t at_ = 0;
  bool eof_ = false;
};

// A value up to the end of its line: quotes, the four escapes, continuation lines, comments,
// and runs of blanks outside quotes kept as that many spaces between words.
std::optional<std::string> parseValue(Source& s) {
  std::string value;
  bool quote = false, comment = false;
  size_t space = 0;
  for (;;) {
    int c = s.next();
    if (c == '\n') {
      if (quote) return std::nullopt;
      return value;
    }
    if (comment) continue;
    if (gitSpace(c) && !quote) {
      if (!value.empty()) ++space;
      continue;
    }
    if (!quote && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    value.append(space, ' ');
    space = 0;
    if (c == '\\') {
      c = s.next();
      switch (c) {
        case '\n':
          continue;
        case 't':
          c = '\t';
          break;
        case 'b':
          c = '\b';
          break;
        case 'n':
          c = '\n';
          break;
        case '\\':
        case '"':
          break;
        default:
          return std::nullopt;
      }
      value += static_cast<char>(c);
      continue;
    }
    if (c == '"') {
      quote = !quote;
      continue;
    }
    value += static_cast<char>(c);
  }
}

// "[section]", "[section.sub]" (all lower case) or `[section "sub"]` (sub as written).
bool parseSectionHeader(Source& s, std::string& name) {
  for (;;) {
    int c = s.next();
    if (s.eof()) return false;
    if (c == ']') return true;
    if (gitSpace(c)) {
      do {
        if (c == '\n') return false;
        c = s.next();
      } while (gitSpace(c));
      if (c != '"') return false;
      name += '.';
      for (;;) {
        c = s.next();
        if (c == '\n') return false;
        if (c == '"') break;
        if (c == '\\') {
          c = s.next();
          if (c == '\n') return false;
        }
        name += static_cast<char>(c);
      }
      return s.next() == ']';
    }
    if (!keyChar(c) && c != '.') return false;
    name += lower(c);
  }
}

// A configuration is a few kilobytes; a larger file, or any file that is not a regular one
// (a device, a pipe), is git's to read.
constexpr size_t kMaxConfigFile = 1 << 20;
constexpr size_t kMaxConfigRead = 4 << 20;  // all files of one read together

enum class FileRead { kText, kMissing, kRefused };

// A file read only when it is a regular file of a configuration's size; what git finds missing
// (no such file, or a path through a non-folder) is no file at all.
FileRead readConfigFile(const std::string& path, size_t budget, std::string& text) {
  text.clear();
  const size_t limit = std::min(kMaxConfigFile, budget);
  auto read = base::files::ReadRegularLimit(path, limit + 1);
  if (!read) return read.error().Is(ErrorKind::kNotFound) ? FileRead::kMissing : FileRead::kRefused;
  if (read->size() > limit) return FileRead::kRefused;
  text = std::move(*read);
  return FileRead::kText;
}

std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// "~" and "~/..." with $HOME, as git expands an include's path; a condition's pattern takes the
// real path of $HOME instead. Other forms ("~user", "%(prefix)/") are git's to expand.
std::optional<std::string> expandHome(const std::string& path, bool real_home) {
  if (path.starts_with("%(prefix)/")) return std::nullopt;
  if (!path.starts_with("~")) return path;
  if (path != "~" && !path.starts_with("~/")) return std::nullopt;
  auto home = envValue("HOME");
  if (!home || home->empty()) return std::nullopt;
  if (real_home) {
    home = realPath(*home);
    if (!home) return std::nullopt;
  }
  return *home + path.substr(1);
}

constexpr int kMaxIncludeDepth = 10;

// The files of one read and what their conditions look at.
class ConfigRead {
 public:
  ConfigRead(const GitPaths& paths, const ConfigKeyFilter& keep, ConfigWitness& witness)
      : paths_(paths), keep_(keep), witness_(witness) {}

  // A file's entries with its includes in place; false where git must answer.
  bool file(const std::string& path, const std::string& scope, int depth) {
    witness_.path(path);
    std::string text;
    switch (readConfigFile(path, kMaxConfigRead - read_, text)) {
      case FileRead::kMissing:
        return true;
      case FileRead::kRefused:
        return false;
      case FileRead::kText:
        break;
    }
    read_ += text.size();
    if (text.find('\0') != std::string::npos) return false;
    bool understood = true;
    bool parsed =
        parseGitConfigText(text, [&](const std::string& key, const std::optional<std::string>& value) {
          if (keep_(key)) entries.push_back({key, value, scope});
          if (key == "include.path") {
            understood = include(path, value, scope, depth);
          } else if (key.starts_with("includeif.") && key.ends_with(".path") && key.size() > 15) {
            auto cond = conditionHolds(path, key.substr(10, key.size() - 15));
            if (!cond)
              understood = false;
            else if (*cond)
              understood = include(path, value, scope, depth);
          }
          return understood;
        });
    return parsed && understood;
  }

  std::vector<GitConfigEntry> entries;

 private:
  bool include(const std::string& from, const std::optional<std::string>& value, const std::string& scope,
               int depth) {
    if (!value) return false;  // git refuses a bare include.path
    auto path = expandHome(*value, false);
    if (!path || path->empty()) return false;
    if (path->front() != '/') *path = dirOf(from) + "/" + *path;
    witness_.path(*path);
    if (::access(path->c_str(), R_OK) != 0) return errno == ENOENT || errno == ENOTDIR;
    if (depth + 1 > kMaxIncludeDepth) return false;
    return file(*path, scope, depth + 1);
  }

  // nullopt: a condition git evaluates otherwise than here.
  std::optional<bool> conditionHolds(const std::string& from, const std::string& cond) {
    if (cond.starts_with("gitdir:")) return gitdirMatches(from, cond.substr(7), false);
    if (cond.starts_with("gitdir/i:")) return gitdirMatches(from, cond.substr(9), true);
    if (cond.starts_with("onbranch:")) {
      witness_.path(paths_.GitDir + "/HEAD");
      HeadFiles head = headFromFiles(paths_);
      if (!head.known) return std::nullopt;
      if (!head.branch) return false;
      std::string pattern = cond.substr(9);
      if (pattern.ends_with("/")) pattern += "**";
      return gitWildmatch(pattern, *head.branch);
    }
    if (cond.starts_with("hasconfig:")) return std::nullopt;
    return false;  // git takes an unknown condition as false
  }

  // git matches the pattern against the real path of the git dir and then, failing that, against
  // the git dir as it holds it made absolute: a work tree's top ".git" is taken from $PWD where
  // $PWD names the current directory (the top) through a link.
  std::optional<bool> gitdirMatches(const std::string& from, const std::string& cond, bool icase) {
    std::string pattern = cond;
    if (pattern.starts_with("~")) {
      auto expanded = expandHome(pattern, true);
      if (!expanded) return std::nullopt;
      pattern = *expanded;
    } else if (pattern.starts_with("%(prefix)/")) {
      return std::nullopt;
    }
    size_t prefix = 0;
    if (pattern.starts_with("./")) {
      auto real = realPath(from);
      if (!real) return std::nullopt;
      std::string dir = dirOf(*real);
      pattern = dir + pattern.substr(1);
      prefix = dir.size() + 1;
    } else if (pattern.empty() || pattern.front() != '/') {
      pattern = "**/" + pattern;
    }
    if (pattern.ends_with("/")) pattern += "**";
    auto matches = [&](std::string_view text) -> std::optional<bool> {
      std::string_view p(pattern);
      if (text.size() < prefix) return false;
      if (icase ? base::ToLower(p.substr(0, prefix)) != base::ToLower(text.substr(0, prefix))
                : p.substr(0, prefix) != text.substr(0, prefix))
        return false;
      return gitWildmatch(p.substr(prefix), text.substr(prefix), icase);
    };
    auto first = matches(paths_.GitDir);
    if (!first || *first) return first;
    auto second = absoluteGitDir();
    if (!second) return std::nullopt;
    if (*second == paths_.GitDir) return false;
    return matches(*second);
  }

  // The git dir as git run at the top holds it, made absolute as git does: a top ".git" folder
  // is "./.git" from the current directory, written as $PWD when that names the same folder
  // (the same device and inode) by another text; a ".git" file names the real path already.
  std::optional<std::string> absoluteGitDir() {
    const std::string& top = paths_.WorktreeRoot;
    struct stat st {};
    if (::lstat((top + "/.git").c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode)) return paths_.GitDir;
    witness_.env("PWD");
    std::string base = top;
    if (auto pwd = envValue("PWD"); pwd && *pwd != top) {
      if (pwd->empty() || pwd->front() != '/') return std::nullopt;  // git's is from the top
      witness_.path(*pwd);
      struct stat cwd_st {
      }, pwd_st{};
      if (::stat(top.c_str(), &cwd_st) == 0 && (cwd_st.st_dev || cwd_st.st_ino) &&
          ::stat(pwd->c_str(), &pwd_st) == 0 && pwd_st.st_dev == cwd_st.st_dev &&
          pwd_st.st_ino == cwd_st.st_ino)
        base = *pwd;
    }
    if (base.empty()) return std::nullopt;
    if (base.back() != '/') base += '/';
    return base + ".git";
  }

  const GitPaths& paths_;
  const ConfigKeyFilter& keep_;
  ConfigWitness& witness_;
  size_t read_ = 0;
};

// Where `git` is Debian's, its system file is /etc/gitconfig; another build may keep it
// elsewhere.
std::optional<std::string> systemConfigPath() {
  if (auto set = envValue("GIT_CONFIG_SYSTEM")) {
    if (set->empty()) return std::nullopt;
    return *set;
  }
  auto git = LookupExecutable("git");
  if (!git) return std::nullopt;
  auto real = realPath(*git);
  if (!real || (*real != "/usr/bin/git" && *real != "/usr/lib/git-core/git")) return std::nullopt;
  return std::string("/etc/gitconfig");
}

bool ownedByUs(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// git (2.39) refuses a version above 1 and, in version 1, extensions it does not know.
bool formatUnderstood(const std::vector<GitConfigEntry>& format, bool& worktree_config) {
  worktree_config = false;
  long version = 0;
  for (const auto& e : format) {
    if (e.key == "core.repositoryformatversion") {
      auto v = base::ParseInt(e.value.value_or(""));
      if (!v) return false;
      version = *v;
    }
  }
  if (version != 0 && version != 1) return false;
  for (const auto& e : format) {
    if (!e.key.starts_with("extensions.")) continue;
    std::string_view ext = std::string_view(e.key).substr(11);
    if (ext == "worktreeconfig") {
      auto b = GitBool(e.value);
      if (!b) return false;
      worktree_config = *b;
    } else if (ext != "noop" && ext != "preciousobjects" && ext != "partialclone" && ext != "objectformat" &&
               version == 1) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool parseGitConfigText(
    std::string_view text,
    const std::function<bool(const std::string&, const std::optional<std::string>&)>& entry) {
  Source s(text);
  std::string var;
  size_t baselen = 0;
  bool comment = false;
  for (;;) {
    int c = s.next();
    if (c == '\n') {
      if (s.eof()) return true;
      comment = false;
      continue;
    }
    if (comment || gitSpace(c)) continue;
    if (c == '#' || c == ';') {
      comment = true;
      continue;
    }
    if (c == '[') {
      var.clear();
      if (!parseSectionHeader(s, var) || var.empty()) return false;
      var += '.';
      baselen = var.size();
      continue;
    }
    if (!gitAlpha(c) || baselen == 0) return false;
    var.resize(baselen);
    var += lower(c);
    for (;;) {
      c = s.next();
      if (s.eof() || !keyChar(c)) break;
      var += lower(c);
    }
    while (c == ' ' || c == '\t') c = s.next();
    std::optional<std::string> value;
    if (c != '\n') {
      if (c != '=') return false;
      value = parseValue(s);
      if (!value) return false;
    }
    if (!entry(var, value)) return false;
  }
}

namespace {

// git's dowild, with WM_PATHNAME always on. Character classes ("[:alpha:]") are not handled.
enum Wild { kMatch, kNoMatch, kAbortAll, kAbortToStarStar, kUnhandled };

Wild dowild(std::string_view pat, size_t p, std::string_view text, size_t t, bool icase) {
  auto at = [](std::string_view s, size_t i) -> unsigned char {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
  };
  auto fold = [&](unsigned char c) -> unsigned char {
    return icase && c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
  };
  for (; at(pat, p) != 0; ++t, ++p) {
    unsigned char p_ch = at(pat, p);
    unsigned char t_ch = at(text, t);
    if (t_ch == 0 && p_ch != '*') return kAbortAll;
    t_ch = fold(t_ch);
    p_ch = fold(p_ch);
    switch (p_ch) {
      case '\\':
        p_ch = at(pat, ++p);
        [[fallthrough]];
      default:
        if (t_ch != p_ch) return kNoMatch;
        continue;
      case '?':
        if (t_ch == '/') return kNoMatch;
        continue;
      case '*': {
        bool match_slash;
        if (at(pat, ++p) == '*') {
          // "**" counts as such only at the start or after a slash.
          const bool before_ok = p < 2 || pat[p - 2] == '/';
          while (at(pat, ++p) == '*') {
          }
          if (before_ok &&
              (at(pat, p) == 0 || at(pat, p) == '/' || (at(pat, p) == '\\' && at(pat, p + 1) == '/'))) {
            if (at(pat, p) == '/' && dowild(pat, p + 1, text, t, icase) == kMatch) return kMatch;
            match_slash = true;
          } else {
            match_slash = false;
          }
        } else {
          match_slash = false;
        }
        if (at(pat, p) == 0) {
          if (!match_slash && text.find('/', t) != std::string_view::npos) return kNoMatch;
          return kMatch;
        }
        if (!match_slash && at(pat, p) == '/') {
          size_t slash = text.find('/', t);
          if (slash == std::string_view::npos) return kNoMatch;
          t = slash;
          break;  // the slash is taken by the loop
        }
        for (;;) {
          if (t_ch == 0) break;
          unsigned char next = at(pat, p);
          if (next != '*' && next != '?' && next != '[' && next != '\\') {
            unsigned char want = fold(next);
            while ((t_ch = fold(at(text, t))) != 0 && (match_slash || t_ch != '/')) {
              if (t_ch == want) break;
              ++t;
            }
            if (t_ch != want) return kNoMatch;
          }
          Wild matched = dowild(pat, p, text, t, icase);
          if (matched == kUnhandled) return matched;
          if (matched != kNoMatch) {
            if (!match_slash || matched != kAbortToStarStar) return matched;
          } else if (!match_slash && t_ch == '/') {
            return kAbortToStarStar;
          }
          t_ch = fold(at(text, ++t));
        }
        return kAbortAll;
      }
      case '[': {
        p_ch = at(pat, ++p);
        if (p_ch == '^') p_ch = '!';
        bool negated = p_ch == '!';
        if (negated) p_ch = at(pat, ++p);
        unsigned char prev_ch = 0;
        bool matched = false;
        do {
          if (!p_ch) return kAbortAll;
          if (p_ch == '\\') {
            p_ch = at(pat, ++p);
            if (!p_ch) return kAbortAll;
            if (t_ch == p_ch) matched = true;
          } else if (p_ch == '-' && prev_ch && at(pat, p + 1) && at(pat, p + 1) != ']') {
            p_ch = at(pat, ++p);
            if (p_ch == '\\') {
              p_ch = at(pat, ++p);
              if (!p_ch) return kAbortAll;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch)
              matched = true;
            else if (icase && t_ch >= 'a' && t_ch <= 'z' && t_ch - 32 <= p_ch && t_ch - 32 >= prev_ch)
              matched = true;
            p_ch = 0;
          } else if (p_ch == '[' && at(pat, p + 1) == ':') {
            return kUnhandled;
          } else if (t_ch == p_ch) {
            matched = true;
          }
          prev_ch = p_ch;
          p_ch = at(pat, ++p);
        } while (p_ch != ']');
        if (matched == negated || t_ch == '/') return kNoMatch;
        continue;
      }
    }
  }
  return t < text.size() ? kNoMatch : kMatch;
}

}  // namespace

std::optional<bool> gitWildmatch(std::string_view pattern, std::string_view text, bool icase) {
  Wild w = dowild(pattern, 0, text, 0, icase);
  if (w == kUnhandled) return std::nullopt;
  return w == kMatch;
}

std::optional<std::vector<GitConfigEntry>> readRepoFormatConfig(const std::string& common_dir) {
  std::string text;
  switch (readConfigFile(common_dir + "/config", kMaxConfigFile, text)) {
    case FileRead::kMissing:
      return std::vector<GitConfigEntry>{};
    case FileRead::kRefused:
      return std::nullopt;
    case FileRead::kText:
      break;
  }
  std::vector<GitConfigEntry> entries;
  bool ok = parseGitConfigText(text, [&](const std::string& key, const std::optional<std::string>& value) {
    if (key == "core.repositoryformatversion" || key.starts_with("extensions."))
      entries.push_back({key, value, "local"});
    return true;
  });
  if (!ok) return std::nullopt;
  return entries;
}

ConfigWitness::PathState ConfigWitness::stateOf(const std::string& path) {
  PathState s;
  s.path = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.linked = S_ISLNK(st.st_mode);
  if (s.linked && ::stat(path.c_str(), &st) != 0) return s;  // a link to nothing
  s.present = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.uid = st.st_uid;
  s.mode = st.st_mode;
  // A folder's times change with every file written in it; only which folder it is counts.
  if (S_ISDIR(st.st_mode)) return s;
  s.size = st.st_size;
  s.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

void ConfigWitness::env(const char* name) {
  for (const auto& [n, v] : env_)
    if (n == name) return;
  env_.emplace_back(name, envValue(name));
}

void ConfigWitness::path(const std::string& path) {
  for (const auto& p : paths_)
    if (p.path == path) return;
  paths_.push_back(stateOf(path));
}

bool ConfigWitness::holds() const {
  if (!complete) return false;
  for (const auto& [name, value] : env_)
    if (envValue(name.c_str()) != value) return false;
  for (const auto& p : paths_)
    if (stateOf(p.path) != p) return false;
  return true;
}

namespace {

void witnessEnvironment(ConfigWitness& witness) {
  for (const char* name : {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_CONFIG", "GIT_CONFIG_NOSYSTEM",
                           "GIT_CONFIG_SYSTEM", "GIT_CONFIG_GLOBAL", "HOME", "XDG_CONFIG_HOME", "PATH"})
    witness.env(name);
}

}  // namespace

ConfigFilesRead readGitConfigFilesAt(const std::string& dir, std::string_view pattern) {
  auto re = std::make_shared<RE2>(pattern);
  if (!re->ok()) {
    ConfigFilesRead out;
    witnessEnvironment(out.witness);
    out.witness.complete = false;
    return out;
  }
  return readGitConfigFilesAt(dir, ConfigKeyFilter([re](std::string_view key) {
                                return RE2::PartialMatch(re2::StringPiece(key.data(), key.size()), *re);
                              }));
}

ConfigFilesRead readGitConfigFilesAt(const std::string& dir, const ConfigKeyFilter& keep) {
  ConfigFilesRead out;
  ConfigWitness& witness = out.witness;
  witnessEnvironment(witness);
  auto paths = gitPathsFromLayout(dir);
  if (!paths) {
    witness.complete = false;
    return out;
  }
  // The layout itself, and every file git reads in this order, whether the read gets that far
  // or not: an answer of git's is kept against them too.
  for (const auto& p :
       {paths->WorktreeRoot, paths->WorktreeRoot + "/.git", paths->GitDir, paths->GitDir + "/commondir"})
    witness.path(p);
  std::optional<std::string> system;
  std::vector<std::string> globals;
  bool nosystem = false;
  if (auto v = envValue("GIT_CONFIG_NOSYSTEM")) {
    auto b = GitBool(*v);
    if (!b) return out;
    nosystem = *b;
  }
  if (!nosystem) {
    system = systemConfigPath();
    if (!system) return out;
  }
  if (auto global = envValue("GIT_CONFIG_GLOBAL")) {
    if (!global->empty()) globals.push_back(*global);
  } else {
    auto home = envValue("HOME");
    auto xdg = envValue("XDG_CONFIG_HOME");
    if (xdg && !xdg->empty())
      globals.push_back(*xdg + "/git/config");
    else if (home)
      globals.push_back(*home + "/.config/git/config");
    if (home) globals.push_back(*home + "/.gitconfig");
  }
  const std::string local = paths->CommonDir + "/config";
  const std::string worktree = paths->GitDir + "/config.worktree";
  if (system) witness.path(*system);
  for (const auto& g : globals) witness.path(g);
  witness.path(local);
  witness.path(worktree);

  for (const char* name : {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"})
    if (auto v = envValue(name); v && !v->empty()) return out;
  if (envValue("GIT_CONFIG")) return out;
  // A repository git takes as someone else's is read as no repository, unless safe.directory says.
  if (!ownedByUs(paths->WorktreeRoot) || !ownedByUs(paths->GitDir)) return out;
  auto format = readRepoFormatConfig(paths->CommonDir);
  if (!format) return out;
  bool worktree_config = false;
  if (!formatUnderstood(*format, worktree_config)) return out;

  ConfigRead read(*paths, keep, witness);
  if (system && !read.file(*system, "system", 0)) return out;
  for (const auto& g : globals)
    if (!read.file(g, "global", 0)) return out;
  if (!read.file(local, "local", 0)) return out;
  if (worktree_config && !read.file(worktree, "worktree", 0)) return out;
  out.entries = std::move(read.entries);
  return out;
}

std::optional<std::vector<GitConfigEntry>> readGitConfigFiles(const std::string& dir,
                                                              std::string_view pattern, bool scopes) {
  auto read = readGitConfigFilesAt(dir, pattern);
  if (read.entries && !scopes)
    for (auto& e : *read.entries) e.scope.clear();
  return std::move(read.entries);
}

}  // namespace vorn::vcs
