/*
 * Turns branch names and free text into stack names, and works out which stack a new commit
 * belongs to and which commit that stack grows from. Names are trimmed and stripped of ref
 * prefixes first, then classified as conventional, retired or internal, and retired ones are
 * rewritten as kind and slug. resolveStagedCommitStack opens the store, makes sure the repository
 * has a row and hands over to resolveStagedCommitStackIn, which returns the stored stack of the
 * branch or builds a draft from the naming and base helpers. The functions keep no state between
 * calls apart from one constant error. Refs that read as options are dropped before they can
 * become a git argument of their own.
 */
#include "vcs/stack_naming.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "vcs/git_layout.h"
#include "vcs/git_objects.h"
#include "vcs/repo_init.h"
#include "vcs/stack_sync.h"
#include "vcs/store.h"

namespace vorn::vcs {
namespace {

using base::TrimSpace;

// Removes one occurrence, not a run: "origin/origin/x" becomes "origin/x". Chained calls therefore
// depend on their order.
std::string TrimPrefixOnce(std::string s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.erase(0, prefix.size());
  return s;
}

std::string Trim(std::string_view s, char c) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == c) ++b;
  while (e > b && s[e - 1] == c) --e;
  return std::string(s.substr(b, e - b));
}

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts)
    if (s.find(p) != std::string_view::npos) return true;
  return false;
}

bool StartsWithAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts)
    if (s.starts_with(p)) return true;
  return false;
}

// The longer prefix has to go first: taking "vorn/" off "vorn/draft/login" first would leave
// "draft/login" instead of "login".
std::string StripLegacyPrefix(std::string_view name) {
  return TrimPrefixOnce(TrimPrefixOnce(cleanRefName(name), "vorn/draft/"), "vorn/");
}

// Blank text other than the empty string passes, so callers that may hold blanks trim before
// asking.
bool ValidRef(std::string_view ref) { return !ref.empty() && !looksLikeOption(ref); }

}  // namespace

// The static is built on first use and lives until the program ends, so the reference stays valid
// for callers that keep it.
const Error& ErrDetachedHEAD() {
  static const Error err = Err("detached HEAD");
  return err;
}

// "refs/heads/origin/topic" gives "topic", but "origin/refs/heads/topic" gives "refs/heads/topic",
// because "origin/" is taken off last.
std::string cleanRefName(std::string_view name) {
  return TrimPrefixOnce(TrimPrefixOnce(TrimSpace(name), "refs/heads/"), "origin/");
}

std::string localBranchName(std::string_view name) { return TrimPrefixOnce(TrimSpace(name), "refs/heads/"); }

std::optional<ConventionalBookmark> splitConventionalStackBookmark(std::string_view name) {
  std::string clean = cleanRefName(name);
  // The first slash splits, so "feature/api/login" has the kind "feature" and the rest
  // "api/login".
  size_t slash = clean.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string kind = clean.substr(0, slash);
  std::string rest = clean.substr(slash + 1);
  if (base::IsBlank(rest)) return std::nullopt;
  static constexpr std::array<std::string_view, 5> kKinds = {"bug", "docs", "test", "chore", "feature"};
  std::string trimmed = TrimSpace(kind);
  if (std::find(kKinds.begin(), kKinds.end(), trimmed) == kKinds.end()) return std::nullopt;
  return ConventionalBookmark{kind, rest};
}

bool legacyStackBookmarkName(std::string_view name) {
  std::string clean = cleanRefName(name);
  return clean.starts_with("vorn/draft/") || clean.starts_with("vorn/");
}

// Tests the trimmed name without removing ref prefixes, so "refs/heads/vorn/base" does not match.
// Callers strip the prefix first.
bool legacyVORNInternalCheckoutRef(std::string_view name) {
  std::string t = TrimSpace(name);
  return t == "vorn/base" || t == "vorn/edit" || t.starts_with("vorn/base/") || t.starts_with("vorn/edit/");
}

bool isVORNStackBookmark(std::string_view name) {
  std::string t = TrimSpace(name);
  // Internal checkout refs also begin with "vorn/", so they must be ruled out before the prefix
  // test below accepts them.
  if (legacyVORNInternalCheckoutRef(t)) return false;
  return splitConventionalStackBookmark(t).has_value() || t.starts_with("vorn/");
}

// Keeps a-z and 0-9 of the first line, lower-cased, and turns each run of other bytes into one
// dash: "Fix: the Crash!" gives "fix-the-crash". Text without such characters gives an empty slug,
// which callers replace with fallbackStackSlug.
std::string bookmarkSlug(std::string_view value) {
  std::string v = TrimSpace(value);
  if (v.empty()) return v;
  if (size_t cut = v.find_first_of("\n\r"); cut != std::string::npos) v.resize(cut);
  v = base::ToLower(v);
  std::string out;
  bool in_run = false;
  for (char c : v) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  out = Trim(out, '-');
  // A cut at 48 bytes can land right after a dash, hence the second trim. The slug is plain ASCII
  // by now, so no character is split.
  if (out.size() > 48) out = Trim(std::string_view(out).substr(0, 48), '-');
  return out;
}

std::string fallbackStackSlug(std::string_view head_change_id) {
  std::string id = TrimSpace(head_change_id);
  if (id.empty()) return "draft";
  return "change-" + id.substr(0, std::min<size_t>(8, id.size()));
}

// The tests run in order and the first match wins: "docs-crash" is a bug, not docs. The dash
// belongs to each prefix, so "fix-login" is a bug while "fixture-data" falls through to feature.
std::string conventionalStackKindForName(std::string_view name) {
  std::string slug = bookmarkSlug(name);
  if (StartsWithAny(slug, {"bug-", "fix-", "repair-"}) ||
      ContainsAny(slug, {"regression", "failure", "panic", "crash"}))
    return "bug";
  if (StartsWithAny(slug, {"docs-", "doc-", "readme-"}) || ContainsAny(slug, {"documentation"}))
    return "docs";
  if (StartsWithAny(slug, {"test-", "tests-"}) || ContainsAny(slug, {"-test-", "-tests-"})) return "test";
  if (StartsWithAny(slug, {"chore-", "deps-", "build-", "release-"})) return "chore";
  return "feature";
}

// An explicit kind is kept and a missing one is guessed from the text: "feature/Fix login" gives
// "feature/fix-login", "vorn/draft/Fix login" gives "bug/fix-login". The part after the slash is
// never empty: "vorn/" with no change id gives "feature/draft".
std::string stackBookmarkName(std::string_view name, std::string_view head_change_id) {
  std::string rest = StripLegacyPrefix(name);
  if (auto conv = splitConventionalStackBookmark(rest)) {
    std::string slug = bookmarkSlug(conv->rest);
    if (slug.empty()) slug = fallbackStackSlug(head_change_id);
    return conv->kind + "/" + slug;
  }
  std::string slug = bookmarkSlug(rest);
  if (slug.empty()) slug = fallbackStackSlug(head_change_id);
  return conventionalStackKindForName(rest) + "/" + slug;
}

std::string stackNameFromBookmark(std::string_view name) {
  std::string rest = StripLegacyPrefix(name);
  if (auto conv = splitConventionalStackBookmark(rest)) return conv->rest;
  return rest;
}

// Never returns an empty name: a blank base becomes "main", and a retired one its conventional
// name.
std::string baseCheckoutRef(std::string_view base_ref) {
  std::string clean = cleanRefName(base_ref);
  if (legacyStackBookmarkName(clean)) return stackBookmarkName(clean, "");
  return clean.empty() ? "main" : clean;
}

std::string defaultStackBaseRef(const RepoInfo& repo) {
  if (repo.AuthoringBase && !base::IsBlank(*repo.AuthoringBase))
    return TrimPrefixOnce(TrimSpace(*repo.AuthoringBase), "origin/");
  if (repo.DefaultBranch && !base::IsBlank(*repo.DefaultBranch)) return TrimSpace(*repo.DefaultBranch);
  return "main";
}

// An internal checkout ref is no name to show as a base, so a public branch at the same commit
// stands in for it, and the default base branch when there is none. Other names pass through, with
// retired bookmarks renamed.
std::string publicStackBaseRef(const Service& svc, Context ctx, const RepoInfo& repo,
                               std::string_view base_ref) {
  std::string ref = TrimPrefixOnce(TrimPrefixOnce(TrimSpace(base_ref), "origin/"), "refs/heads/");
  if (!ref.empty()) {
    if (!legacyVORNInternalCheckoutRef(ref)) {
      if (legacyStackBookmarkName(ref)) return stackBookmarkName(ref, "");
      return ref;
    }
    std::string answer = publicBookmarkForRev(svc, ctx, repo.RootPath, ref, defaultBaseBranch(repo));
    if (!answer.empty()) return answer;
  }
  return defaultBaseBranch(repo);
}

std::string publicBookmarkForRev(const Service& svc, Context ctx, const std::string& repo_root,
                                 std::string_view rev, std::string_view default_branch) {
  std::string r(rev);
  if (!ValidRef(r)) return {};
  RunOutput out = svc.runner().RunStdout(
      ctx, repo_root, "git", {"for-each-ref", "--format=%(refname:short)", "--points-at", r, "refs/heads"});
  if (!out.ok()) return {};
  std::string best;
  int best_rank = 3;
  for (const auto& line : base::Split(out.text, "\n")) {
    std::string name = TrimSpace(line);
    if (name.empty() || legacyVORNInternalCheckoutRef(name)) continue;
    // The lowest rank wins: ordinary branches, then the default branch, then stack bookmarks, with
    // ties going to the name that sorts first. With "feature/login", "main" and "release" on one
    // commit and "main" as default, the answer is "release". The starting rank of 3 lets any
    // candidate win.
    int rank = name == default_branch ? 1 : isVORNStackBookmark(name) ? 2 : 0;
    if (rank < best_rank || (rank == best_rank && name < best)) {
      best = name;
      best_rank = rank;
    }
  }
  return best;
}

std::string stackBaseCommitID(const Service& svc, Context ctx, const std::string& repo_root,
                              std::string_view base_ref) {
  // The base is a branch: a tag of the same name must not stand in for it, so the branch is
  // asked first; one object is meant, so --verify.
  // The repository's files answer where they can (a push makes many stacks at once); a name
  // they do not answer for, or an object that is no commit they read, is git's to judge.
  const std::optional<GitPaths> paths = gitPathsFromLayout(repo_root);
  std::optional<RefFiles> refs;
  if (paths) refs.emplace(*paths);
  std::unique_ptr<GitObjectReader> objects;
  // Three answers: an id, an empty string when the files show that the branch does not exist, and
  // nullopt when git has to be asked.
  auto from_files = [&](const std::string& rev) -> std::optional<std::string> {
    constexpr std::string_view kHeads = "refs/heads/";
    if (!rev.starts_with(kHeads)) return refs ? refs->resolve(rev) : std::nullopt;
    if (!paths) return std::nullopt;
    // A loose branch file holding an id is git's answer; anything else, every ref read.
    if (auto text = base::files::ReadFile(paths->CommonDir + "/" + rev))
      if (std::string id = TrimSpace(*text); isFullObjectID(id)) return id;
    auto tips = refTipsFromFiles(paths->CommonDir);
    if (!tips) return std::nullopt;
    auto it = tips->branches.find(rev.substr(kHeads.size()));
    return it == tips->branches.end() ? std::string() : it->second;
  };
  auto commit_of = [&](const std::string& rev) -> std::string {
    if (auto id = from_files(rev)) {
      // The empty answer is final, so a missing branch costs no git process.
      if (id->empty()) return {};
      // Opened on first need and kept, so the later lookups of this call reuse the reader.
      if (!objects) objects = GitObjectReader::Open(repo_root);
      if (objects && objects->commit(*id)) return *id;
    }
    // The ^{commit} suffix makes git follow an annotated tag to its commit and fail on an object
    // that leads to none.
    auto v = svc.runTrimmed(ctx, repo_root, "git", {"rev-parse", "--verify", "--quiet", rev + "^{commit}"});
    return v ? *v : std::string();
  };
  std::string ref = TrimSpace(base_ref);
  if (ValidRef(ref)) {
    if (!ref.starts_with("refs/"))
      if (std::string v = commit_of("refs/heads/" + ref); !v.empty()) return v;
    if (std::string v = commit_of(ref); !v.empty()) return v;
  }
  // Reached for a blank or option-like base as well as for one that resolves to nothing. The
  // result is empty when HEAD has no commit either.
  return commit_of("HEAD");
}

Result<std::string> currentStagedCommitBranch(const Service& svc, Context ctx, const std::string& repo_root) {
  auto branch = svc.runTrimmed(ctx, repo_root, "git", {"branch", "--show-current"});
  if (!branch) return Fail(branch.error());
  // On a detached HEAD git succeeds and prints nothing, so the empty text is the signal, not a
  // failed command.
  if (branch->empty())
    return Fail(
        WrapText(ErrDetachedHEAD().message + "; check out a branch before committing", ErrDetachedHEAD()));
  return localBranchName(*branch);
}

std::string rebaseHeadBranch(const Service& svc, Context ctx, const RepoInfo& repo) {
  std::string git_dir = repo.GitDir;
  // Not every resolution route fills GitDir. If git fails here too, the path stays empty.
  if (git_dir.empty())
    git_dir = NormalizeGitCommonDir(
        repo.RootPath,
        svc.gitPathValue(ctx, repo.RootPath, {"rev-parse", "--path-format=absolute", "--git-dir"})
            .value_or(""));
  return rebaseStateOf(git_dir).head_branch;
}

StackInfo stackInfoFromRow(const storage::Stack& row) {
  StackInfo s;
  // Assigns just the stored part of the stack; the alias, counts and revisions keep their
  // defaults.
  static_cast<storage::Stack&>(s) = row;
  return s;
}

Result<StackInfo> resolveStagedCommitStackIn(const Service& svc, Context ctx, storage::Store& store,
                                             int64_t repo_id, const RepoInfo& repo, std::string_view branch,
                                             std::string_view head_commit) {
  std::string base_ref = publicStackBaseRef(svc, ctx, repo, defaultStackBaseRef(repo));
  // Both spellings are compared because baseCheckoutRef strips a leading "origin/", which may be
  // part of a local branch's real name.
  bool on_base = branch == baseCheckoutRef(base_ref) || branch == base_ref;
  auto row = store.FindStackByBookmark(repo_id, branch);
  if (!row) return Fail(row.error());
  // A stored stack is returned as it is: its recorded base is not recomputed from today's default.
  if (row->has_value()) return stackInfoFromRow(**row);

  StackInfo s;
  s.Name = stackNameFromBookmark(branch);
  s.BookmarkName = std::string(branch);
  s.BaseRef = base_ref;
  s.Status = "draft";
  std::string head = TrimSpace(head_commit);
  // A commit made on the base branch itself grows from its own parent, which head_commit names.
  // Looking up the branch instead would give a tip that moves with each commit.
  if (on_base && !head.empty())
    s.BaseCommitID = head;
  else
    s.BaseCommitID = stackBaseCommitID(svc, ctx, repo.RootPath, base_ref);
  return s;
}

Result<StackInfo> resolveStagedCommitStack(const Service& svc, Context ctx, const RepoInfo& repo,
                                           std::string_view branch, std::string_view head_commit) {
  auto store = openStore();
  if (!store) return Fail(store.error());
  auto repo_id = upsertRepo(*store, repo);
  if (!repo_id) {
    (void)store->Close();  // every write committed: a failed close loses nothing
    return Fail(repo_id.error());
  }
  auto stack = resolveStagedCommitStackIn(svc, ctx, *store, *repo_id, repo, branch, head_commit);
  (void)store->Close();  // every write committed: a failed close loses nothing
  return stack;
}

bool refExists(const Service& svc, Context ctx, const std::string& repo_root, std::string_view ref) {
  auto exists = [&](const std::string& name) {
    return svc.runTrimmed(ctx, repo_root, "git", {"rev-parse", "--verify", "refs/heads/" + name}).has_value();
  };
  // A local branch may be called "origin/topic": it is asked as it is before the cleaned name.
  std::string local = localBranchName(ref), clean = cleanRefName(ref);
  // The second query is skipped when cleaning changed nothing, as it would ask git the same
  // question again.
  return exists(local) || (clean != local && exists(clean));
}

// Accepts any revision that leads to a commit, such as a tag, an id or "HEAD~1", unlike refExists,
// which looks at local branches.
bool revExists(const Service& svc, Context ctx, const std::string& repo_root, std::string_view rev) {
  std::string r = TrimSpace(rev);
  if (r.empty() || looksLikeOption(r)) return false;
  return svc.runTrimmed(ctx, repo_root, "git", {"rev-parse", "--verify", r + "^{commit}"}).has_value();
}

std::string repoRemoteName(const RepoInfo& repo) {
  if (repo.DefaultRemote && !base::IsBlank(*repo.DefaultRemote)) return TrimSpace(*repo.DefaultRemote);
  return "origin";
}

bool IsTerminalStackStatus(std::string_view status) {
  std::string s = base::ToLower(TrimSpace(status));
  return s == "closed" || s == "merged";
}

}  // namespace vorn::vcs
