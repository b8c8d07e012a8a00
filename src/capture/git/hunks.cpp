#include "capture/git/hunks.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "vcs/git_layout.h"
#include "vcs/git_objects.h"
#include "vcs/new_ref_base.h"
#include "vcs/revision.h"
#include "vcs/service.h"
#include "vcs/walk_order.h"

namespace vorn::capture::git {
namespace {

using base::TrimSpace;

// How many of a head's last commits a capture takes when the pushed range holds none.
constexpr int64_t kLastCommits = 100;
// The names an empty base stands for, the first that names a commit, then HEAD, which must too.
std::vector<std::string> baseNames(const CaptureScope& scope) {
  std::vector<std::string> names = vcs::NewRefBaseNames(scope.DefaultBranch);
  names.emplace_back("HEAD");
  return names;
}

// The base an empty one stands for, from the lookups of count names of baseNames at ids[at...]:
// the first that names a commit where HEAD does; none (both empty) otherwise.
std::pair<std::string, std::string> detectedBase(const std::vector<std::string>& names,
                                                 const std::vector<std::string>& ids, size_t at) {
  const size_t n = names.size();
  if (ids[at + n - 1].empty()) return {};
  const std::vector<std::string> candidates(names.begin(), names.end() - 1);
  const std::vector<std::string> found(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                       ids.begin() + static_cast<std::ptrdiff_t>(at + n - 1));
  vcs::NewRefBase chosen = vcs::ChooseNewRefBase(candidates, found);
  return {std::move(chosen.Name), std::move(chosen.Commit)};
}

// `git <args>` from the search path in root: standard output, or
// "git <args>: <exit status>: <standard error>".
Result<std::string> runGit(const std::string& root, const std::vector<std::string>& args,
                           const std::optional<std::string>& input = std::nullopt) {
  const vcs::Service svc = vcs::NewService();
  vcs::RunOutput out = input ? svc.runner().RunWithStdin({}, root, "git", *input, args)
                             : svc.runner().RunStdout({}, root, "git", args);
  if (out.ok()) return std::move(out.text);
  // The runner's text puts git's standard error on a line of its own; a capture's error keeps
  // it on the line.
  const Error& e = *out.error;
  if (!e.cause) return Fail(e);  // git was not found: its own message
  const size_t nl = e.message.find('\n');
  const std::string detail = nl == std::string::npos ? "" : e.message.substr(nl + 1);
  const std::string what = "git " + base::Join(args, " ");
  return Fail(WrapText(what + ": " + e.cause->message + ": " + detail, *e.cause));
}

Result<int64_t> readNumber(std::string_view out) {
  std::string text = TrimSpace(out);
  auto n = base::ParseInt(text);
  if (!n) return Fail("strconv.ParseInt: parsing " + base::Quote(text) + ": invalid syntax");
  return *n;
}

bool isObjectID(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The commit ids of names as the repository's files and objects name them, where every name is
// one they answer for (vcs::RefFiles) and each id found is a commit the object reader reads;
// nullopt where git must be asked.
std::optional<std::vector<std::string>> commitsFromFiles(const std::string& root,
                                                         const std::vector<std::string>& names) {
  auto paths = vcs::gitPathsFromLayout(root);
  if (!paths) return std::nullopt;
  vcs::RefFiles refs(*paths);
  std::unique_ptr<vcs::GitObjectReader> reader;
  std::vector<std::string> ids;
  std::unordered_map<std::string_view, size_t> seen;  // a name asked again (each range's candidates)
  for (const auto& n : names) {
    if (n.starts_with("-") || n.find('\n') != std::string::npos) {
      ids.emplace_back();  // never asked, as below
      continue;
    }
    if (auto [it, added] = seen.try_emplace(n, ids.size()); !added) {
      std::string again = ids[it->second];
      ids.push_back(std::move(again));
      continue;
    }
    auto id = refs.resolve(n);
    if (!id) return std::nullopt;
    if (!id->empty()) {
      if (!reader && !(reader = vcs::GitObjectReader::Open(root))) return std::nullopt;
      if (!reader->commit(*id)) return std::nullopt;  // a tag to peel, or an object it cannot read
    }
    ids.push_back(std::move(*id));
  }
  return ids;
}

// The commit ids of names (each "<name>^{commit}"): from the files where they tell, else in one
// `git cat-file --batch-check`; an entry is empty when the name does not resolve. A name that
// reads as an option is not asked.
Result<std::vector<std::string>> resolveCommits(const std::string& root,
                                                const std::vector<std::string>& names) {
  if (auto known = commitsFromFiles(root, names)) return std::move(*known);
  std::string input;
  for (const auto& n : names)
    input += (n.starts_with("-") || n.find('\n') != std::string::npos ? "" : n) + "^{commit}\n";
  auto out = runGit(root, {"cat-file", "--batch-check=%(objectname)"}, input);
  if (!out) return Fail(out.error());
  std::vector<std::string> ids = base::SplitLines(*out);
  ids.resize(names.size());
  for (auto& id : ids)
    if (!isObjectID(id)) id.clear();
  return ids;
}

// The commits reachable from id as `git rev-list --count --max-count=<limit>` counts them, from
// the object files; nullopt where git must be asked (a commit the reader cannot read among them).
std::optional<int64_t> reachableFromFiles(const std::string& root, const std::string& id, int64_t limit) {
  // A commit's history never changes: a push that counts before its capture counts once.
  static std::mutex mutex;
  static std::map<std::tuple<std::string, std::string, int64_t>, int64_t> counted;
  std::lock_guard lock(mutex);
  if (auto it = counted.find({root, id, limit}); it != counted.end()) return it->second;
  auto reader = vcs::GitObjectReader::Open(root);
  if (!reader) return std::nullopt;
  std::unordered_set<std::string> seen = {id};
  std::vector<std::string> todo = {id};
  int64_t read = 0;
  while (!todo.empty() && read < limit) {
    auto c = reader->commit(todo.back());
    if (!c) return std::nullopt;
    todo.pop_back();
    ++read;
    for (auto& p : c->parents)
      if (seen.insert(p).second) todo.push_back(std::move(p));
  }
  counted[{root, id, limit}] = read;
  return read;
}

// The failure of one end, worded by git itself.
Error verifyError(const std::string& root, const std::string& what, const std::string& name) {
  const std::string label = what + " " + base::Quote(name);
  if (name.starts_with("-")) return Err(label + ": ref must not begin with \"-\"");
  auto r = runGit(root, {"rev-parse", "--verify", name + "^{commit}"});
  if (!r) return Wrap(label, r.error());
  return Err(label + ": git rev-parse --verify " + name + "^{commit}: did not name a commit");
}

std::string endName(std::string_view v, const char* fallback) {
  std::string s = TrimSpace(v);
  return s.empty() ? fallback : s;
}

// A range ForCaptures looks up by name (not object ids at both ends): its ends as named and where
// its names start in the one lookup.
struct AskedRange {
  size_t at;  // in ends
  bool detect;
  std::string base, head;
  size_t first;
  size_t names;  // looked up from first on: the base's candidates (or the base) and HEAD
};

// The ranges of ends to look up by name, their names appended to names; the others' indices in
// alone.
std::vector<AskedRange> askedRanges(const std::vector<std::pair<std::string, std::string>>& ends,
                                    const std::vector<std::string>& candidates,
                                    std::vector<std::string>& names, std::vector<size_t>& alone) {
  std::vector<AskedRange> asked;
  for (size_t i = 0; i < ends.size(); ++i) {
    const bool detect = ends[i].first.empty();
    const std::string base = detect ? "" : endName(ends[i].first, "main");
    const std::string head = endName(ends[i].second, "HEAD");
    if (!detect && isObjectID(base) && isObjectID(head)) {
      alone.push_back(i);
      continue;
    }
    asked.push_back({i, detect, base, head, names.size(), detect ? candidates.size() : 1});
    if (detect)
      names.insert(names.end(), candidates.begin(), candidates.end());
    else
      names.push_back(base);
    names.push_back(head);
  }
  return asked;
}

// A looked-up range's base as named (an empty one detected), its id and its head's id.
// An empty base that no candidate names comes back empty, id and all.
std::tuple<std::string, std::string, std::string> resolvedEnds(const std::vector<std::string>& candidates,
                                                               const std::vector<std::string>& ids,
                                                               const AskedRange& a) {
  std::string base = a.base, baseID = ids[a.first];
  if (a.detect) std::tie(base, baseID) = detectedBase(candidates, ids, a.first);
  return {base, baseID, ids[a.first + a.names]};
}

// The standard input of one log of the heads on one base.
std::string walkInput(const std::string& baseID, const std::vector<std::string>& heads) {
  std::string input;
  for (const auto& h : heads) input += h + "\n";
  return input + "^" + baseID + "\n";
}

}  // namespace

std::optional<std::string> unquoteGitPath(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i + 1 > text.size() - 1) return std::nullopt;
    c = text[i];
    switch (c) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'v':
        out += '\v';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      default: {
        if (c < '0' || c > '3' || i + 2 >= text.size() - 1) return std::nullopt;
        int v = 0;
        for (int k = 0; k < 3; ++k, ++i) {
          char d = text[i];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + (d - '0');
        }
        --i;
        out += static_cast<char>(v);
      }
    }
  }
  return out;
}

std::vector<std::string> rawPaths(std::string_view raw) {
  std::vector<std::string> paths;
  for (const auto& line : base::Split(raw, "\n")) {
    if (!line.starts_with(':') || line.starts_with("::")) continue;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string_view meta(line.data(), tab);
    const size_t space = meta.rfind(' ');
    const char status = space == std::string_view::npos || space + 1 >= meta.size() ? 0 : meta[space + 1];
    std::vector<std::string> names;
    for (const auto& name : base::Split(std::string_view(line).substr(tab + 1), "\t"))
      names.push_back(unquoteGitPath(name).value_or(name));
    if (names.empty()) continue;
    // Without rename detection a rename is its old path gone and its new one added; a copy leaves
    // its source as it was.
    if (status == 'R' && names.size() == 2) {
      paths.push_back(std::move(names[0]));
      paths.push_back(std::move(names[1]));
    } else {
      paths.push_back(std::move(names.back()));
    }
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

std::vector<CommitHunk> parseDiff(std::string_view diff, const std::string& sha, int64_t commitTimeMS) {
  std::vector<CommitHunk> hunks;
  std::string file;
  std::vector<std::string> lines;
  auto endFile = [&]() {
    if (!file.empty() && !lines.empty()) hunks.push_back({sha, file, lines, commitTimeMS});
  };
  auto startFile = [&](std::string name) {
    endFile();
    file = std::move(name);
    lines.clear();
  };
  // File headers come between a "diff ..." line and the first "@@" of the file; an added line
  // "++ x" inside a hunk reads "+++ x" and must not name a file.
  bool header = true;
  for (const auto& line : base::Split(diff, "\n")) {
    if (line.starts_with("diff ")) {
      header = true;
    } else if (line.starts_with("@@")) {
      header = false;
    } else if (!header && line.starts_with("+++")) {
      continue;
    } else if (line.starts_with("+++ b/")) {
      std::string name = line.substr(6);
      // git ends the name with a tab when it holds a blank; a real tab would be quoted.
      if (name.ends_with('\t')) name.pop_back();
      startFile(std::move(name));
    } else if (line.starts_with("+++ ") && !line.starts_with("+++ /dev/null")) {
      std::string name = TrimSpace(std::string_view(line).substr(4));
      if (auto unquoted = unquoteGitPath(name)) name = std::move(*unquoted);
      if (name.starts_with("b/")) name.erase(0, 2);
      startFile(std::move(name));
    } else if (line.starts_with("+") && !line.starts_with("+++")) {
      lines.push_back(line.substr(1));
    }
  }
  endFile();
  return hunks;
}

Range Range::of(const std::string& root, std::string text, std::string spec, bool unpublished) {
  Range r;
  r.root_ = root;
  r.text_ = std::move(text);
  r.ids_ = std::move(spec);
  r.unpublished_ = unpublished;
  return r;
}

Result<Range> Range::Resolve(const HunkOptions& opts) {
  const std::string base = endName(opts.Base, "main");
  const std::string head = endName(opts.Head, "HEAD");
  auto ids = resolveCommits(opts.RepoRoot, {base, head});
  if (!ids) return Fail(ids.error());
  if ((*ids)[0].empty()) return Fail(verifyError(opts.RepoRoot, "invalid base ref", base));
  if ((*ids)[1].empty()) return Fail(verifyError(opts.RepoRoot, "invalid head ref", head));
  return of(opts.RepoRoot, base + ".." + head, (*ids)[0] + ".." + (*ids)[1]);
}

Result<Range> Range::ForCapture(const std::string& root, const std::string& baseIn, const std::string& headIn,
                                const CaptureScope& scope) {
  auto commitCount = [](const Error& e) { return Fail(Wrap("commit count", e)); };
  const bool detect = baseIn.empty();
  std::string base = detect ? "" : endName(baseIn, "main");
  const std::string head = endName(headIn, "HEAD");
  // Only a new ref's range reaches past what the push sends; an updated one is what git gave.
  const bool unpublished = scope.Unpublished && detect;
  std::string headID;

  // Object ids at both ends (as the pre-push hook passes them) need no lookup; when git cannot
  // read them, the lookup below words the failure as always.
  if (!detect && isObjectID(base) && isObjectID(head)) {
    Range pushed = of(root, base + ".." + head, base + ".." + head, unpublished);
    if (auto n = pushed.Count()) {
      if (*n > 0) return pushed;
      headID = head;
    }
  }
  if (headID.empty()) {
    const std::vector<std::string> candidates = baseNames(scope);
    std::vector<std::string> names = detect ? candidates : std::vector<std::string>{base};
    names.push_back(head);
    auto ids = resolveCommits(root, names);
    if (!ids) return commitCount(ids.error());
    std::string baseID = ids->front();
    if (detect) std::tie(base, baseID) = detectedBase(candidates, *ids, 0);
    headID = ids->back();
    if (headID.empty()) return commitCount(verifyError(root, "invalid head ref", head));
    // No name a new ref could stand on: the head's own commits.
    if (detect && base.empty()) return lastCommits(root, head, headID, unpublished);
    if (baseID.empty()) return commitCount(verifyError(root, "invalid base ref", base));
    if (baseID != headID) {
      Range range = of(root, base + ".." + head, baseID + ".." + headID, unpublished);
      auto n = range.Count();
      if (!n) return commitCount(n.error());
      // Of what a push sends, none beyond its base: the caller knows whether the base's own
      // commits are sent (LastCommits).
      if (*n > 0 || unpublished) return range;
    }
  }

  return lastCommits(root, head, headID, unpublished);
}

std::vector<Result<Range>> Range::ForCaptures(const std::string& root,
                                              const std::vector<std::pair<std::string, std::string>>& ends,
                                              const CaptureScope& scope) {
  auto commitCount = [](const Error& e) -> Result<Range> { return Fail(Wrap("commit count", e)); };
  std::vector<std::optional<Result<Range>>> out(ends.size());
  // The names of every range in one lookup; object ids at both ends (an updated ref) are a range
  // of their own.
  std::vector<std::string> names;
  std::vector<size_t> alone;
  const std::vector<std::string> candidates = baseNames(scope);
  const std::vector<AskedRange> asked = askedRanges(ends, candidates, names, alone);
  for (size_t i : alone) out[i] = ForCapture(root, ends[i].first, ends[i].second, scope);
  // (base id, read unpublished only) -> (range, head id)
  std::map<std::pair<std::string, bool>, std::vector<std::pair<size_t, std::string>>> byBase;
  std::vector<std::pair<std::string, std::string>> named(ends.size());  // base and head as given
  std::vector<std::string> headIDs(ends.size());
  if (!asked.empty()) {
    auto ids = resolveCommits(root, names);
    for (auto& a : asked) {
      if (!ids) {
        out[a.at] = commitCount(ids.error());
        continue;
      }
      const auto [base, baseID, headID] = resolvedEnds(candidates, *ids, a);
      const bool unpublished = scope.Unpublished && a.detect;
      if (headID.empty()) {
        out[a.at] = commitCount(verifyError(root, "invalid head ref", a.head));
      } else if (a.detect && base.empty()) {
        out[a.at] = lastCommits(root, a.head, headID, unpublished);  // nothing to stand on
      } else if (baseID.empty()) {
        out[a.at] = commitCount(verifyError(root, "invalid base ref", base));
      } else if (baseID == headID) {
        out[a.at] = lastCommits(root, a.head, headID, unpublished);
      } else {
        named[a.at] = {base, a.head};
        headIDs[a.at] = headID;
        byBase[{baseID, unpublished}].emplace_back(a.at, headID);
      }
    }
  }
  for (auto& [key, members] : byBase) {
    const auto& [baseID, unpublished] = key;
    if (members.size() == 1) {
      const auto& [i, headID] = members.front();
      Range range = of(root, named[i].first + ".." + named[i].second, baseID + ".." + headID, unpublished);
      auto n = range.Count();
      if (!n)
        out[i] = commitCount(n.error());
      else if (*n > 0 || unpublished)
        out[i] = std::move(range);
      else
        out[i] = lastCommits(root, named[i].second, headID);
      continue;
    }
    // Ranges on one base: one log of all their heads, each range split from it in git's order.
    Range walk = of(root, "", baseID + ".." + headIDs[members.front().first], unpublished);
    std::vector<std::string> heads;
    for (const auto& [i, headID] : members) heads.push_back(headID);
    walk.walked_ = walkInput(baseID, heads);
    if (auto st = walk.load(); !st) {
      for (const auto& [i, headID] : members) out[i] = commitCount(st.error());
      continue;
    }
    struct Node {
      const std::vector<std::string>& Parents;
      int64_t Time;
      size_t index;
    };
    std::unordered_map<std::string, Node> nodes;
    for (size_t k = 0; k < walk.commits_.size(); ++k)
      nodes.try_emplace(walk.commits_[k].ID, Node{walk.commits_[k].Parents, walk.times_[k] / 1000, k});
    for (const auto& [i, headID] : members) {
      auto order = vcs::WalkOrder(headID, [&](const std::string& id) -> const Node* {
        auto it = nodes.find(id);
        return it == nodes.end() ? nullptr : &it->second;
      });
      if (order.empty() && !unpublished) {
        out[i] = lastCommits(root, named[i].second, headID);
        continue;
      }
      Range r = of(root, named[i].first + ".." + named[i].second, baseID + ".." + headID, unpublished);
      r.loaded_ = true;
      r.output_ = walk.output_;
      for (auto id = order.rbegin(); id != order.rend(); ++id) {
        const size_t k = nodes.at(*id).index;
        r.commits_.push_back(walk.commits_[k]);
        r.times_.push_back(walk.times_[k]);
        r.patches_.push_back(walk.patches_[k]);
        r.hunks_.insert(r.hunks_.end(), walk.added_[k].begin(), walk.added_[k].end());
      }
      r.count_ = static_cast<int64_t>(r.commits_.size());
      out[i] = std::move(r);
    }
  }
  std::vector<Result<Range>> results;
  results.reserve(out.size());
  for (auto& r : out) results.push_back(r ? std::move(*r) : Result<Range>(Fail("commit count: no range")));
  return results;
}

Result<Range> Range::LastCommits(const std::string& root, const std::string& headIn, bool unpublished) {
  const std::string head = endName(headIn, "HEAD");
  auto ids = resolveCommits(root, {head});
  if (!ids) return Fail(Wrap("commit count", ids.error()));
  if (ids->front().empty()) return Fail(Wrap("commit count", verifyError(root, "invalid head ref", head)));
  return lastCommits(root, head, ids->front(), unpublished);
}

Result<Range> Range::lastCommits(const std::string& root, const std::string& head, const std::string& headID,
                                 bool unpublished) {
  // The head's last commits, the head written as given, as the range text names it: all of
  // them when there are at most kLastCommits (the head alone, git's own name for everything up
  // to it, so the root commit is in), else the last kLastCommits. Of what a push sends, none may
  // be left: the push sends nothing new, which is no failure.
  const std::string& given = head;
  int64_t reachable = -1;
  if (auto n = reachableFromFiles(root, headID, kLastCommits + 1))
    reachable = *n;
  else if (auto out = runGit(
               root, {"rev-list", "--count", "--max-count=" + std::to_string(kLastCommits + 1), headID}))
    if (auto n = readNumber(*out)) reachable = *n;
  if (reachable >= 1 && reachable <= kLastCommits) {
    Range whole = of(root, given, headID, unpublished);
    if (auto n = whole.Count(); n && (*n > 0 || unpublished)) return whole;
    return Fail("empty ref range " + given);
  }
  const std::string text = given + "~" + std::to_string(kLastCommits) + ".." + head;
  Range wider = of(root, text, text, unpublished);
  if (auto n = wider.Count(); n && (*n > 0 || unpublished)) return wider;
  return Fail("empty ref range " + given + "~" + std::to_string(kLastCommits) + ".." + given);
}

Result<std::pair<std::string, std::string>> Range::Ends() const {
  size_t dots = ids_.find("..");
  if (dots == std::string::npos) {
    // Everything up to the head: no base.
    if (isObjectID(ids_)) return std::pair{std::string(), ids_};
    auto ids = resolveCommits(root_, {ids_});
    if (!ids) return Fail(ids.error());
    if ((*ids)[0].empty()) return Fail("range " + ids_ + " does not resolve");
    return std::pair{std::string(), (*ids)[0]};
  }
  std::string base = ids_.substr(0, dots), head = ids_.substr(dots + 2);
  if (isObjectID(base) && isObjectID(head)) return std::pair{base, head};
  auto ids = resolveCommits(root_, {base, head});
  if (!ids) return Fail(ids.error());
  if ((*ids)[0].empty() || (*ids)[1].empty()) return Fail("range " + ids_ + " does not resolve");
  return std::pair{(*ids)[0], (*ids)[1]};
}

namespace {

// The log a range reads: its commits (read from standard input when listed or walked) with their
// headers, messages, changed paths and patches; for what a push sends, less what any
// remote-tracking branch holds.
std::vector<std::string> logArgs(bool listed, bool walked, const std::string& ids, bool unpublished) {
  std::vector<std::string> args = {"-c",         "color.ui=never",      "log",
                                   "--no-color", "--no-show-signature", "--no-ext-diff"};
  if (listed) {
    args.insert(args.end(), {"--no-walk=unsorted", "--stdin"});
  } else {
    args.push_back("--reverse");
    if (walked) args.push_back("--stdin");
  }
  args.insert(args.end(),
              {"--root", "--cc", "--raw", "--patch", "--format=%x00%x01vorn-commit %H %ct %P%x00%B%x00"});
  if (!listed && !walked) args.push_back(ids);
  if (unpublished && !listed) args.insert(args.end(), {"--not", "--remotes"});
  args.push_back("--");
  return args;
}

}  // namespace

void Range::PrefetchCapture(vcs::Prefetch& prefetch, const std::string& root, const std::string& baseIn,
                            const std::string& headIn, const CaptureScope& scope) {
  // ForCapture's first log, where the ends name it without git: object ids as the pre-push
  // hook passes them, else the names the files resolve and, on one commit, the head's last
  // commits as the object files count them.
  std::string spec;
  const bool detect = baseIn.empty();
  const std::string head = endName(headIn, "HEAD");
  if (!detect && isObjectID(endName(baseIn, "main")) && isObjectID(head)) {
    spec = endName(baseIn, "main") + ".." + head;
  } else {
    const std::vector<std::string> candidates = baseNames(scope);
    std::vector<std::string> names = detect ? candidates : std::vector{endName(baseIn, "main")};
    names.push_back(head);
    auto ids = commitsFromFiles(root, names);
    if (!ids) return;
    // An empty base that nothing names stands for the head's last commits, as the head does.
    const std::string& headID = ids->back();
    std::string baseID = detect ? detectedBase(candidates, *ids, 0).second : ids->front();
    if (detect && baseID.empty()) baseID = headID;
    if (baseID.empty() || headID.empty()) return;
    if (baseID != headID) {
      spec = baseID + ".." + headID;
    } else {
      auto n = reachableFromFiles(root, headID, kLastCommits + 1);
      if (!n || *n < 1) return;
      spec = *n <= kLastCommits ? headID : head + "~" + std::to_string(kLastCommits) + ".." + head;
    }
  }
  prefetch.start({}, root, "git", logArgs(false, false, spec, scope.Unpublished && detect));
}

void Range::PrefetchCaptures(vcs::Prefetch& prefetch, const std::string& root,
                             const std::vector<std::pair<std::string, std::string>>& ends,
                             const CaptureScope& scope) {
  // ForCaptures' logs of the heads on one base, where the files name every end.
  std::vector<std::string> names;
  std::vector<size_t> alone;
  const std::vector<std::string> candidates = baseNames(scope);
  const std::vector<AskedRange> asked = askedRanges(ends, candidates, names, alone);
  if (asked.empty()) return;
  auto ids = commitsFromFiles(root, names);
  if (!ids) return;
  std::map<std::pair<std::string, bool>, std::vector<std::string>> byBase;
  for (const auto& a : asked) {
    const auto [base, baseID, headID] = resolvedEnds(candidates, *ids, a);
    if (!baseID.empty() && !headID.empty() && baseID != headID)
      byBase[{baseID, scope.Unpublished && a.detect}].push_back(headID);
  }
  for (const auto& [key, heads] : byBase)
    if (heads.size() > 1)
      prefetch.start({}, root, "git", logArgs(false, true, "", key.second), walkInput(key.first, heads));
}

Status Range::load() {
  if (loaded_) return error_ ? Status(Fail(*error_)) : Status();
  loaded_ = true;
  // Every commit's header, its message, its changed paths and its patch as `git log --patch`
  // prints it (merges combined, root commits whole), oldest first. A message holds no NUL.
  static constexpr std::string_view kMark = "\x01vorn-commit ";
  const std::string mark = std::string("\0", 1) + std::string(kMark);
  auto out = runGit(root_, logArgs(listed_.has_value(), walked_.has_value(), ids_, unpublished_),
                    listed_ ? listed_ : walked_);
  if (!out) {
    error_ = out.error();
    return Fail(out.error());
  }
  // The patches stay in git's output, copied only for the commits asked for.
  output_ = std::make_shared<const std::string>(std::move(*out));
  std::string_view text = *output_;
  auto unexpected = [&]() {
    error_ = Err("git log " + ids_ + ": unexpected output");
    return Fail(*error_);
  };
  std::vector<std::vector<CommitHunk>> added;  // per commit
  std::vector<size_t> merges;
  size_t pos = text.find(mark);
  while (pos != std::string_view::npos) {
    size_t begin = pos + mark.size();
    size_t headerEnd = text.find('\0', begin);
    if (headerEnd == std::string_view::npos) return unexpected();
    size_t messageEnd = text.find('\0', headerEnd + 1);
    if (messageEnd == std::string_view::npos) return unexpected();
    size_t next = text.find(mark, messageEnd + 1);
    auto fields = base::Fields(text.substr(begin, headerEnd - begin));
    if (fields.size() < 2) return unexpected();
    auto seconds = readNumber(fields[1]);
    if (!seconds) {
      error_ = seconds.error();
      return Fail(*error_);
    }
    const int64_t ms = *seconds * 1000;
    RangeCommit c;
    c.ID = fields[0];
    c.Parents.assign(fields.begin() + 2, fields.end());
    c.Message = std::string(text.substr(headerEnd + 1, messageEnd - headerEnd - 1));
    std::string_view rest = text.substr(
        messageEnd + 1, next == std::string_view::npos ? std::string_view::npos : next - messageEnd - 1);
    // The format line's own newline and a blank line, then the raw lines and a blank line before
    // the patch.
    for (int i = 0; i < 2 && rest.starts_with('\n'); ++i) rest.remove_prefix(1);
    size_t rawEnd = 0;
    while (rawEnd < rest.size() && rest[rawEnd] == ':') {
      size_t nl = rest.find('\n', rawEnd);
      rawEnd = nl == std::string_view::npos ? rest.size() : nl + 1;
    }
    if (c.Parents.size() == 1) c.Files = rawPaths(rest.substr(0, rawEnd));
    rest.remove_prefix(rawEnd);
    if (rawEnd > 0 && rest.starts_with('\n')) rest.remove_prefix(1);
    patches_.emplace_back(static_cast<size_t>(rest.data() - text.data()), rest.size());
    // A merge's added lines are those of its dense combined diff without context, read below.
    if (c.Parents.size() > 1) merges.push_back(commits_.size());
    added.push_back(c.Parents.size() > 1 ? std::vector<CommitHunk>{} : parseDiff(rest, c.ID, ms));
    times_.push_back(ms);
    commits_.push_back(std::move(c));
    ++count_;
    pos = next;
  }
  if (!merges.empty() && !listed_) {
    std::string input;
    for (size_t m : merges) input += commits_[m].ID + "\n";
    auto combined = runGit(root_,
                           {"-c", "color.ui=never", "log", "--no-color", "--no-show-signature",
                            "--no-ext-diff", "--no-walk=unsorted", "--stdin", "--cc", "--patch",
                            "--unified=0", "--format=%x00%x01vorn-commit %H%x00", "--"},
                           input);
    if (!combined) {
      error_ = combined.error();
      return Fail(combined.error());
    }
    std::string_view ctext = *combined;
    size_t at = ctext.find(mark);
    for (size_t m : merges) {
      if (at == std::string_view::npos) return unexpected();
      size_t idEnd = ctext.find('\0', at + mark.size());
      if (idEnd == std::string_view::npos ||
          ctext.substr(at + mark.size(), idEnd - at - mark.size()) != commits_[m].ID)
        return unexpected();
      size_t following = ctext.find(mark, idEnd + 1);
      std::string_view diff = ctext.substr(
          idEnd + 1, following == std::string_view::npos ? std::string_view::npos : following - idEnd - 1);
      added[m] = parseDiff(diff, commits_[m].ID, times_[m]);
      at = following;
    }
  }
  if (walked_) {
    added_ = std::move(added);  // split among the ranges of the walk
    return {};
  }
  for (auto& hunks : added)
    hunks_.insert(hunks_.end(), std::make_move_iterator(hunks.begin()), std::make_move_iterator(hunks.end()));
  return {};
}

Result<int64_t> Range::Count() {
  if (auto st = load(); !st) return Fail(st.error());
  return count_;
}

Result<std::pair<int64_t, int64_t>> Range::Times() {
  if (auto st = load(); !st) return Fail(st.error());
  if (times_.empty()) return Fail(readNumber("").error());
  return std::make_pair(times_.front(), times_.back());
}

Result<std::vector<CommitHunk>> Range::Hunks() {
  if (auto st = load(); !st) return Fail(st.error());
  return hunks_;
}

Result<std::vector<std::string>> Range::RevisionIDs() {
  if (auto st = load(); !st) return Fail(st.error());
  std::vector<std::string> ids;
  for (auto c = commits_.rbegin(); c != commits_.rend(); ++c)
    for (auto& id : vcs::ParseRevisionIDsFromMessage(c->Message))
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  return ids;
}

Result<std::vector<RangeCommit>> Range::Commits(size_t newest) {
  if (auto st = load(); !st) return Fail(st.error());
  const size_t from = commits_.size() > newest ? commits_.size() - newest : 0;
  std::vector<RangeCommit> commits(commits_.begin() + static_cast<std::ptrdiff_t>(from), commits_.end());
  for (size_t i = 0; i < commits.size(); ++i) {
    const auto [at, size] = patches_[from + i];
    commits[i].Patch = output_->substr(at, size);
  }
  return commits;
}

Status Range::Keep(const std::unordered_set<std::string>& ids) {
  if (auto st = load(); !st) return st;
  size_t kept = 0;
  for (size_t i = 0; i < commits_.size(); ++i) {
    if (!ids.contains(commits_[i].ID)) continue;
    if (kept != i) {
      commits_[kept] = std::move(commits_[i]);
      times_[kept] = times_[i];
      patches_[kept] = patches_[i];
    }
    ++kept;
  }
  commits_.resize(kept);
  times_.resize(kept);
  patches_.resize(kept);
  std::erase_if(hunks_, [&](const CommitHunk& h) { return !ids.contains(h.CommitSHA); });
  count_ = static_cast<int64_t>(kept);
  return {};
}

Result<std::vector<RangeCommit>> Range::Listed(const std::string& repoRoot,
                                               const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<RangeCommit>{};
  std::string input;
  for (const auto& id : ids) {
    if (!isObjectID(id)) return Fail("read commits: not a commit id: " + base::Quote(id));
    input += id + "\n";
  }
  Range r = of(repoRoot, "", "--no-walk=unsorted --stdin");  // the words of its errors
  r.listed_ = std::move(input);
  return r.Commits();
}

Result<int64_t> RevListCount(const std::string& repoRoot, const std::string& ref) {
  const std::string name = endName(ref, "HEAD");
  auto ids = resolveCommits(repoRoot, {name});
  if (!ids) return Fail(ids.error());
  if ((*ids)[0].empty()) return Fail(verifyError(repoRoot, "invalid ref", name));
  auto out = runGit(repoRoot, {"rev-list", "--count", (*ids)[0]});
  if (!out) return Fail(out.error());
  return readNumber(*out);
}

Result<int64_t> CommitCount(const HunkOptions& opts) {
  auto r = Range::Resolve(opts);
  if (!r) return Fail(r.error());
  auto out = runGit(opts.RepoRoot, {"rev-list", "--count", r->ids_});
  if (!out) return Fail(out.error());
  return readNumber(*out);
}

Result<std::pair<int64_t, int64_t>> CommitRange(const HunkOptions& opts) {
  auto r = Range::Resolve(opts);
  if (!r) return Fail(r.error());
  return r->Times();
}

Result<std::vector<CommitHunk>> CollectHunks(const HunkOptions& opts) {
  auto r = Range::Resolve(opts);
  if (!r) return Fail(r.error());
  return r->Hunks();
}

std::string DefaultBase(const std::string& repoRoot, const std::optional<std::string>& defaultBranch) {
  const std::vector<std::string> names = baseNames({defaultBranch});
  auto ids = resolveCommits(repoRoot, names);
  if (!ids) return "main";
  std::string base = detectedBase(names, *ids, 0).first;
  return base.empty() ? "main" : base;
}

}  // namespace vorn::capture::git
