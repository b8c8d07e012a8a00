#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <limits>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "capture/parsers/cursor/cursor.h"
#include "capture/parsers/parsers.h"
#include "ingest/cursor/cursor.h"

namespace vorn::capture::parsers {
namespace {

// Read size of the search for the repository's path in another project's transcript.
constexpr size_t repoScanChunkSize = 262144;
// Codex rollouts name their working directory in the first line.
constexpr size_t kCodexHeadBytes = 16384;
// Codex and Cursor sessions may run for days around the commits they made.
constexpr int kSlackDays = 7;

// The problems of one leg, joined into its error.
class Problems {
 public:
  void Unreadable(const std::string& path, Error cause) {
    list_.push_back(Wrap("read " + path, std::move(cause)));
  }
  void Add(Error e) { list_.push_back(std::move(e)); }
  std::optional<Error> Joined() const {
    if (list_.empty()) return std::nullopt;
    if (list_.size() == 1) return list_[0];
    std::vector<std::string> texts;
    for (const auto& e : list_) texts.push_back(e.message);
    return Err(base::Join(texts, "\n"));
  }

 private:
  std::vector<Error> list_;
};

struct LegResult {
  std::vector<DiscoveredSession> sessions;
  std::optional<Error> err;
};

// A taken file and its modification time, for the orders that go by it.
struct Found {
  DiscoveredSession session;
  int64_t mtime = 0;
};

void newestFirst(std::vector<Found>& found) {
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.mtime > b.mtime; });
}

void appendSessions(std::vector<DiscoveredSession>& out, std::vector<Found>& found) {
  for (auto& f : found) out.push_back(std::move(f.session));
}

int64_t msToNs(int64_t ms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000;
  return std::clamp(ms, -kMax, kMax) * 1000000;
}

// The same wall-clock time days later (earlier for a negative count) in the local time zone.
int64_t addCalendarDays(int64_t ms, int days) {
  int64_t secs = ms / 1000, rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    secs--;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (localtime_r(&t, &tm)) {
    tm.tm_mday += days;
    tm.tm_isdst = -1;
    time_t moved = mktime(&tm);
    if (moved != static_cast<time_t>(-1)) return static_cast<int64_t>(moved) * 1000 + rem;
  }
  return ms + int64_t{days} * 86400000;
}

// Both ends included, in nanoseconds of modification time.
struct Window {
  int64_t since = 0, until = 0;
  bool Contains(int64_t ns) const { return ns >= since && ns <= until; }
};

Window window(const DiscoverOptions& o) { return {msToNs(o.Since), msToNs(o.Until)}; }
Window widened(const DiscoverOptions& o) {
  return {msToNs(addCalendarDays(o.Since, -kSlackDays)), msToNs(addCalendarDays(o.Until, kSlackDays))};
}

// A file that vanished since its folder was listed has no time and is no problem.
std::optional<int64_t> modTime(const std::string& path, bool followLinks, Problems& problems) {
  struct stat st {};
  int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    if (errno != ENOENT)
      problems.Unreadable(path, base::files::PathError(followLinks ? "stat" : "lstat", path, errno));
    return std::nullopt;
  }
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Only a regular file (links followed) is a transcript: a named pipe would block its reader
// and a device never ends, so either is the leg's problem and skipped.
bool regularFile(const std::string& path, Problems& problems) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) problems.Unreadable(path, base::files::PathError("stat", path, errno));
    return false;
  }
  if (S_ISREG(st.st_mode)) return true;
  problems.Unreadable(path, Err("not a regular file", ErrorKind::kNotRegular));
  return false;
}

// A folder's entries in name order; a missing folder has none and is no problem.
std::vector<base::files::DirEntry> listDir(const std::string& dir, Problems& problems) {
  auto entries = base::files::ReadDir(dir);
  if (entries) return std::move(*entries);
  if (!entries.error().Is(ErrorKind::kNotFound)) problems.Unreadable(dir, entries.error());
  return {};
}

// Depth first, names in order within each folder, links never followed: fn(path, name) for
// every entry that is no directory.
void walkFiles(const std::string& dir, Problems& problems,
               const std::function<void(const std::string&, const std::string&)>& fn) {
  for (const auto& e : listDir(dir, problems)) {
    std::string path = dir + "/" + e.name;
    if (e.is_dir)
      walkFiles(path, problems, fn);
    else
      fn(path, e.name);
  }
}

void addUnique(std::vector<std::string>& list, std::string v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(std::move(v));
}

// Every character that is not an ASCII letter or digit as "-", the way the agents name the
// project folders of paths with blanks, dots or underscores.
std::string alnumDashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    bool ok = false;
    size_t n = base::DecodeRune(s, i, r, ok);
    bool alnum = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
    if (alnum)
      out += static_cast<char>(r);
    else
      out += '-';
    i += n;
  }
  return out;
}

std::string dashPrefixed(std::string s) { return s.starts_with("-") ? s : "-" + s; }

// The Claude Code project folders of the repository: "/" as "-", and every other
// non-alphanumeric character too.
std::vector<std::string> claudeProjectNames(const std::string& absRoot) {
  std::vector<std::string> names{dashPrefixed(base::ReplaceAll(absRoot, "/", "-"))};
  addUnique(names, dashPrefixed(alnumDashes(absRoot)));
  return names;
}

// The Cursor project folders: the same without the leading and trailing "/".
std::vector<std::string> cursorProjectNames(const std::string& absRoot) {
  std::string trimmed = base::TrimRight(base::TrimLeft(absRoot, "/"), "/");
  std::vector<std::string> names{base::ReplaceAll(trimmed, "/", "-")};
  addUnique(names, alnumDashes(trimmed));
  return names;
}

// The root and its resolved form, each ending in one "/", so that a sibling folder whose name
// begins with the root's does not count.
std::vector<std::string> repoNeedles(const std::string& repoRoot) {
  std::vector<std::string> needles;
  std::string abs = base::path::Abs(repoRoot);
  std::vector<std::string> forms{abs};
  char buf[PATH_MAX];
  if (::realpath(abs.c_str(), buf)) forms.emplace_back(buf);
  for (const auto& f : forms) {
    std::string trimmed = base::TrimRight(f, "/\\");
    if (!trimmed.empty()) addUnique(needles, trimmed + "/");
  }
  return needles;
}

// Whether the file's bytes hold a needle, read a chunk at a time; the tail of each chunk is
// carried before the next so that a needle across the boundary is found.
bool mentionsRepo(const std::string& path, const std::vector<std::string>& needles) {
  if (needles.empty()) return false;
  size_t longest = 0;
  for (const auto& n : needles) longest = std::max(longest, n.size());
  auto file = base::files::RegularFile::Open(path);
  if (!file) return false;
  const size_t keep = longest - 1;
  std::string buf(keep + repoScanChunkSize, '\0');
  size_t carried = 0;
  size_t left = static_cast<size_t>(file->Size());
  bool found = false;
  while (!found && left > 0) {
    ssize_t n = ::read(file->Fd(), buf.data() + carried, std::min(repoScanChunkSize, left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= static_cast<size_t>(n);
    size_t total = carried + static_cast<size_t>(n);
    std::string_view view(buf.data(), total);
    for (const auto& needle : needles)
      if (view.find(needle) != std::string_view::npos) found = true;
    carried = std::min(keep, total);
    std::memmove(buf.data(), buf.data() + total - carried, carried);
  }
  return found;
}

class ClaudeScan {
 public:
  ClaudeScan(Window w, std::vector<std::string> needles) : window_(w), needles_(std::move(needles)) {}

  // The project folder's transcripts and its sessions' subagent transcripts, in name order.
  void Dir(const std::string& dir, bool mention, std::vector<Found>& out) {
    for (const auto& e : listDir(dir, problems)) {
      std::string path = dir + "/" + e.name;
      if (e.is_dir)
        subagents(path + "/subagents", mention, out);
      else if (e.name.ends_with(".jsonl"))
        sessionAt(path, mention, out);
    }
  }

  Problems problems;

 private:
  void subagents(const std::string& dir, bool mention, std::vector<Found>& out) {
    for (const auto& e : listDir(dir, problems))
      if (!e.is_dir && e.name.ends_with(".jsonl")) sessionAt(dir + "/" + e.name, mention, out);
  }

  void sessionAt(const std::string& path, bool mention, std::vector<Found>& out) {
    std::string id = SourceSessionID("claude", path);
    if (taken_.contains(id)) return;
    auto mt = modTime(path, true, problems);
    if (!mt || !window_.Contains(*mt) || !regularFile(path, problems)) return;
    if (mention && !mentionsRepo(path, needles_)) return;
    out.push_back({{"claude", path, "jsonl", id}, *mt});
    taken_.insert(std::move(id));
  }

  Window window_;
  std::vector<std::string> needles_;
  std::set<std::string> taken_;
};

LegResult discoverClaudeSessions(const DiscoverOptions& opts, const std::string& home) {
  std::string projects =
      opts.ClaudeDir.empty() ? base::path::Join({home, ".claude", "projects"}) : opts.ClaudeDir;
  std::vector<std::string> own = claudeProjectNames(base::path::Abs(opts.RepoRoot));
  bool wide = !base::IsBlank(opts.RepoRoot);
  ClaudeScan scan(window(opts), wide ? repoNeedles(opts.RepoRoot) : std::vector<std::string>{});
  std::vector<Found> found;
  for (const auto& name : own) scan.Dir(projects + "/" + name, false, found);
  if (wide) {
    std::vector<Found> mentioned;
    for (const auto& e : listDir(projects, scan.problems))
      if (e.is_dir && std::find(own.begin(), own.end(), e.name) == own.end())
        scan.Dir(projects + "/" + e.name, true, mentioned);
    newestFirst(mentioned);
    std::move(mentioned.begin(), mentioned.end(), std::back_inserter(found));
  }
  LegResult r;
  appendSessions(r.sessions, found);
  r.err = scan.problems.Joined();
  return r;
}

LegResult discoverCodexLeg(const DiscoverOptions& opts, const std::string& home) {
  std::string dir = opts.CodexDir.empty() ? base::path::Join({home, ".codex", "sessions"}) : opts.CodexDir;
  Window w = widened(opts);
  // No separator after the root: a rollout's working directory may be anywhere below it.
  std::string absRoot = opts.RepoRoot.empty() ? std::string() : base::path::Abs(opts.RepoRoot);
  Problems problems;
  LegResult r;
  walkFiles(dir, problems, [&](const std::string& path, const std::string& name) {
    if (!name.starts_with("rollout-") || !name.ends_with(".jsonl")) return;
    auto mt = modTime(path, false, problems);
    if (!mt || !w.Contains(*mt) || !regularFile(path, problems)) return;
    if (!absRoot.empty()) {
      auto head = base::files::ReadRegularLimit(path, kCodexHeadBytes);
      if (!head || head->find(absRoot) == std::string::npos) return;
    }
    r.sessions.push_back({"codex", path, "jsonl", base::TrimSuffix(name, ".jsonl")});
  });
  if (auto err = problems.Joined()) r.err = Wrap("walk " + dir, *err);
  return r;
}

LegResult discoverCursorLeg(const DiscoverOptions& opts, const std::string& home) {
  LegResult r;
  Problems legProblems;  // of the transcripts, then of the database
  if (!home.empty() && !opts.RepoRoot.empty()) {
    Window w = widened(opts);
    Problems problems;
    std::vector<Found> found;
    for (const auto& name : cursorProjectNames(base::path::Abs(opts.RepoRoot))) {
      std::string dir = base::path::Join({home, ".cursor", "projects", name, "agent-transcripts"});
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) problems.Unreadable(dir, base::files::PathError("stat", dir, errno));
        continue;
      }
      // The folder belongs to the repository: no test of the contents.
      walkFiles(dir, problems, [&](const std::string& path, const std::string& fileName) {
        if (!fileName.ends_with(".jsonl")) return;
        auto mt = modTime(path, false, problems);
        if (!mt || !w.Contains(*mt) || !regularFile(path, problems)) return;
        found.push_back({{"cursor", path, "jsonl", cursor::cursorTranscriptSessionID(path)}, *mt});
      });
    }
    newestFirst(found);
    appendSessions(r.sessions, found);
    if (auto err = problems.Joined()) legProblems.Add(Wrap("agent transcripts", *err));
  }
  // The database is only found here; its reader filters it by window and repository.
  std::string db = opts.CursorVSCDB.empty() ? ingest::cursor::VSCDBPath(home) : opts.CursorVSCDB;
  if (!db.empty()) {
    struct stat st {};
    if (::stat(db.c_str(), &st) != 0) {
      if (errno != ENOENT) legProblems.Add(Wrap("state.vscdb", base::files::PathError("stat", db, errno)));
    } else if (!S_ISREG(st.st_mode)) {
      legProblems.Add(
          Wrap("state.vscdb", Err("open " + db + ": not a regular file", ErrorKind::kNotRegular)));
    } else {
      r.sessions.push_back({"cursor", db, "cursor_vscdb", "state.vscdb"});
    }
  }
  r.err = legProblems.Joined();
  return r;
}

}  // namespace

std::vector<std::string> NormalizeTools(const std::vector<std::string>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) {
    std::string name = base::ToLower(base::TrimSpace(t));
    if (!name.empty()) addUnique(out, std::move(name));
  }
  if (out.empty()) out = {"claude", "codex", "cursor"};
  return out;
}

std::string ToolProblem::String() const { return Err ? Tool + ": " + Err->message : Tool; }

std::vector<std::string> Discovery::ProblemStrings() const {
  std::vector<std::string> out;
  for (const auto& p : Problems) out.push_back(p.String());
  return out;
}

Result<Discovery> Discover(const DiscoverOptions& opts) {
  std::string home = opts.HomeDir;
  if (home.empty()) {
    auto h = base::files::UserHomeDir();
    if (!h) return Fail(h.error());
    home = *h;
  }
  std::vector<std::string> tools = NormalizeTools(opts.Tools);
  auto wanted = [&](std::string_view t) { return std::find(tools.begin(), tools.end(), t) != tools.end(); };
  Discovery d;
  int ran = 0, failed = 0;
  auto leg = [&](const char* tool, LegResult r) {
    ran++;
    if (r.err) {
      if (r.sessions.empty()) failed++;
      d.Problems.push_back({tool, std::move(r.err)});
    }
    std::move(r.sessions.begin(), r.sessions.end(), std::back_inserter(d.Sessions));
  };
  if (wanted("claude")) leg("claude", discoverClaudeSessions(opts, home));
  if (wanted("codex")) leg("codex", discoverCodexLeg(opts, home));
  if (wanted("cursor")) leg("cursor", discoverCursorLeg(opts, home));
  if (ran > 0 && failed == ran && d.Sessions.empty())
    return Fail(Err("session discovery failed for every tool: " + base::Join(d.ProblemStrings(), "; ")));
  return d;
}

}  // namespace vorn::capture::parsers
