/*
 * Picks the subject of a review by asking git through gitCommand and packing the answer into a
 * ChangeSet. resolveChangeSet takes the first source that applies: an explicit base, then
 * uncommitted work, then a committed range, then a "none" set whose target says what was tried.
 * Git failures become empty lists or false, so a failed query looks like no change and control
 * moves on to the next source. wholeRepoChangeSet then optionally widens a resolved set to the
 * repository, keeping its files and range as the focus.
 */
#include "codereview/scan/changes.h"

#include <algorithm>

#include "base/strings.h"

namespace vorn::codereview {

using base::TrimSpace;

const std::vector<std::string>& baseCandidates() {
  static const std::vector<std::string> bases = {"main", "master", "origin/main", "origin/master"};
  return bases;
}

// With origin/HEAD pointing at develop the order is develop, origin/develop, main, master,
// origin/main, origin/master. With it at main, the duplicates are dropped and the order becomes
// main, origin/main, master, origin/master.
std::vector<std::string> reviewBaseCandidates(const Context& ctx, std::string_view repo_root) {
  std::vector<std::string> out;
  // The branch the remote's HEAD names is the repository's own default, whatever it is called.
  auto r = gitCommand(ctx, repo_root, {"symbolic-ref", "--quiet", "refs/remotes/origin/HEAD"}).Run();
  if (r && r->ok()) {
    std::string target = TrimSpace(r->out);
    constexpr std::string_view kPrefix = "refs/remotes/origin/";
    if (target.starts_with(kPrefix) && target.size() > kPrefix.size()) {
      std::string name = target.substr(kPrefix.size());
      // A name that reads as an option is never handed to git.
      if (!name.starts_with("-")) {
        out.push_back(name);
        out.push_back("origin/" + name);
      }
    }
  }
  for (const auto& b : baseCandidates())
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
  return out;
}

std::vector<std::string> changedFiles(const Context& ctx, std::string_view repo_root) {
  // NUL-separated porcelain: names arrive unquoted; a rename or copy entry is followed by its
  // source name, which is not part of the change.
  auto r = gitCommand(ctx, repo_root, {"status", "--porcelain", "-z", "--untracked-files=all"}).Run();
  if (!r || !r->ok()) return {};
  std::vector<std::string> files;
  auto entries = splitNul(r->out);
  for (size_t i = 0; i < entries.size(); i++) {
    const std::string& e = entries[i];
    // An entry is two status characters, a blank and the name, so anything of three bytes or less
    // names no file.
    if (e.size() <= 3) continue;
    // For "R  new.txt" followed by "old.txt", the extra step passes over old.txt; without it that
    // bare name would be read as an entry and lose its first three characters.
    if (e[0] == 'R' || e[0] == 'C' || e[1] == 'R' || e[1] == 'C') i++;
    files.push_back(e.substr(3));
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> rangeChangedFiles(const Context& ctx, std::string_view repo_root,
                                           std::string_view ref_range) {
  std::string range = TrimSpace(ref_range);
  // A range that reads as an option is an unknown ref, never a flag of git's.
  if (base::IsBlank(repo_root) || range.empty() || range.starts_with("-")) return {};
  auto r = gitCommand(ctx, repo_root, {"diff", "--name-only", "--no-ext-diff", "-z", range}).Run();
  if (!r || !r->ok()) return {};
  std::vector<std::string> files = splitNul(r->out);
  std::sort(files.begin(), files.end());
  return files;
}

// Base, Range and Target are filled even when the range lists no files, so a "none" result still
// tells which range was looked at.
ChangeSet rangeChangeSet(const Context& ctx, std::string_view repo_root, std::string base,
                         std::string ref_range, const RangeLister& list) {
  ChangeSet cs;
  cs.Files = list ? list(ref_range) : rangeChangedFiles(ctx, repo_root, ref_range);
  cs.Mode = cs.Files.empty() ? "none" : "range";
  // Built before ref_range is moved into cs.Range below; the reverse order would quote a
  // moved-from string.
  cs.Target = "`" + ref_range + "`";
  cs.Base = std::move(base);
  cs.Range = std::move(ref_range);
  return cs;
}

// Leaves base untouched when it returns false.
bool detectReviewBase(const Context& ctx, std::string_view repo_root, std::string& base) {
  for (const auto& candidate : reviewBaseCandidates(ctx, repo_root)) {
    if (refExists(ctx, repo_root, candidate)) {
      base = candidate;
      return true;
    }
  }
  return false;
}

bool committedChangeSet(const Context& ctx, std::string_view repo_root, ChangeSet& out,
                        const RangeLister& list) {
  // Only the first existing candidate is tried, even when its range is empty.
  if (std::string base; detectReviewBase(ctx, repo_root, base)) {
    ChangeSet cs = rangeChangeSet(ctx, repo_root, base, base + "...HEAD", list);
    if (!cs.Files.empty()) {
      out = std::move(cs);
      return true;
    }
  }
  // Reached on the default branch itself, for example, where main...HEAD is empty. A repository
  // with a single commit has no HEAD~1 and ends with false, out unchanged.
  if (refExists(ctx, repo_root, "HEAD~1")) {
    ChangeSet cs = rangeChangeSet(ctx, repo_root, "HEAD~1", "HEAD~1...HEAD", list);
    if (!cs.Files.empty()) {
      out = std::move(cs);
      return true;
    }
  }
  return false;
}

std::string noCommittedChangeTarget(const Context& ctx, std::string_view repo_root) {
  if (!refExists(ctx, repo_root, "HEAD")) return "the working tree (no commits in this repository)";
  std::vector<std::string> names = reviewBaseCandidates(ctx, repo_root);
  names.push_back("HEAD~1");
  return "the working tree and a commit range against " + base::Join(names, ", ");
}

ChangeSet resolveChangeSet(const Context& ctx, std::string_view repo_root, std::string_view base,
                           const RangeLister& list) {
  // An explicit base is never replaced by a candidate, nor tested for existence.
  if (std::string b = TrimSpace(base); !b.empty())
    return rangeChangeSet(ctx, repo_root, b, b + "...HEAD", list);
  // Base and Range stay empty here, which is how wholeRepoTarget tells uncommitted work from a
  // range.
  if (auto files = changedFiles(ctx, repo_root); !files.empty()) {
    ChangeSet cs;
    cs.Mode = "working-tree";
    cs.Files = std::move(files);
    cs.Target = "the working tree";
    return cs;
  }
  if (ChangeSet cs; committedChangeSet(ctx, repo_root, cs, list)) return cs;
  ChangeSet none;
  none.Mode = "none";
  none.Target = noCommittedChangeTarget(ctx, repo_root);
  return none;
}

// A range wins over files as the focus: Range "main...HEAD" without an explicit base gives "the
// repository (with `main...HEAD` as the change in focus)".
std::string wholeRepoTarget(const ChangeSet& changes, bool explicit_base) {
  std::string focus;
  if (std::string range = TrimSpace(changes.Range); !range.empty())
    focus = "`" + range + "`";
  else if (!changes.Files.empty())
    focus = "the working tree";
  if (explicit_base) {
    if (focus.empty()) focus = "`" + TrimSpace(changes.Base) + "`";
    return "the repository (whole-repo review requested, so it set the subject over --base; " + focus +
           " kept as the change in focus)";
  }
  if (focus.empty()) return "the repository";
  return "the repository (with " + focus + " as the change in focus)";
}

ChangeSet wholeRepoChangeSet(const ChangeSet& changes, bool explicit_base, bool repo_has_content) {
  // With neither content nor a change there is nothing to widen, so the set keeps its mode and
  // target. Otherwise mode "repo" makes Reviewed() true even when Files is empty.
  if (!repo_has_content && !changes.Reviewed()) return changes;
  ChangeSet cs = changes;
  cs.Mode = "repo";
  cs.Target = wholeRepoTarget(changes, explicit_base);
  return cs;
}

}  // namespace vorn::codereview
