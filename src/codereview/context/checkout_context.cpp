/*
 * Gathers what a review reads from the checkout itself: whole-file context snippets and per-file
 * diff snippets, both cut to a size limit. LocalContextRetriever picks files from the scan's facts
 * and hints and reads each through readSnippet. collectDiffSnippets ranks the changed files,
 * fetches their diffs and falls back to the file's content when a diff is blank. Files that cannot
 * be read are left out instead of failing the review, so callers should expect fewer snippets than
 * files.
 */
#include "codereview/context/checkout_context.h"

#include <algorithm>
#include <unordered_set>

#include "base/files.h"
#include "base/strings.h"
#include "codereview/policy/options.h"
#include "codereview/policy/review_policy.h"
#include "codereview/rules/quality.h"
#include "codereview/scan/diff_split.h"
#include "codereview/scan/impact.h"
#include "codereview/verify/anchors.h"

namespace vorn::codereview {

namespace {

constexpr std::string_view kTruncated = "\n[truncated]\n";
static_assert(maxReviewedDiffReadBytes > static_cast<size_t>(maxDiffSnippetBytes),
              "the diffs are read past the snippets' cut, so the cut sees that they go on");
// Serves as heading and as marker: isFileContentSnippet recognises fallback snippets by this exact
// text, so both uses have to share the constant.
constexpr std::string_view kNoDiffHeader =
    "No git diff was available for this changed file. Current file content:\n";

void addOnce(std::vector<std::string>& out, std::unordered_set<std::string>& seen, const std::string& v) {
  if (seen.insert(v).second) out.push_back(v);
}

}  // namespace

// Gives nothing when the read fails. Source and publisher are fixed here, so labelling gives these
// snippets an "L" label.
std::optional<ContextSnippet> readSnippet(std::string_view repo_root, std::string_view rel,
                                          std::string_view kind) {
  // One byte beyond the snippet says whether the file goes on.
  auto bytes = base::files::ReadFileWithin(std::string(repo_root), rel, maxContextSnippetBytes + 1);
  if (!bytes) return std::nullopt;
  std::string text = std::move(*bytes);
  // A file of exactly the limit is kept whole and unmarked. A longer one is cut at the limit and
  // the mark is added after it, so the text ends up longer than the limit by the mark's length.
  if (text.size() > maxContextSnippetBytes) {
    text.replace(maxContextSnippetBytes, std::string::npos, kTruncated);
  }
  ContextSnippet s;
  s.Kind = std::string(kind);
  s.Ref = std::string(rel);
  s.Text = std::move(text);
  s.Source = "local";
  s.Publisher = "this repo";
  return s;
}

std::vector<std::string> moduleFiles(const std::vector<std::string>& files, std::string_view package,
                                     bool deep) {
  // The slash keeps package "a/b" from claiming files of "a/bc". Files in subdirectories of the
  // package still match.
  const std::string prefix = std::string(package) + "/";
  std::vector<std::string> out;
  for (const auto& f : files)
    if (f.ends_with(".go") && f.starts_with(prefix)) out.push_back(f);
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    bool ta = isTestFile(a), tb = isTestFile(b);
    // Files that are not tests come first, so the cut below drops tests before code. With one code
    // file and two tests, a review that is not deep gets the code file and the first test by path.
    if (ta != tb) return !ta;
    return a < b;
  });
  const size_t limit = deep ? 8 : 2;
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::vector<std::string> modulesFromHints(const std::vector<ReviewHint>& hints) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& h : hints)
    for (const auto& m : h.Modules) addOnce(out, seen, m);
  return out;
}

std::vector<std::string> qualityFiles(const std::vector<CodeQualityHint>& hints, const Options& opts) {
  const size_t limit = opts.Deep ? 12 : 5;
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& h : hints) {
    // The limit counts distinct files, not hints: several hints on one file use up one place.
    if (out.size() >= limit) break;
    addOnce(out, seen, h.File);
  }
  return out;
}

// The snippets come out in a fixed order: root documents, decision records, dependency files,
// files of hinted modules, then files with quality hints. Nothing removes duplicates across these
// groups, so a file can appear once as "module_file" and again as "code_quality_file".
Result<std::vector<ContextSnippet>> LocalContextRetriever::Retrieve(const Context&,
                                                                    RetrieveInput input) const {
  const std::string& root = input.RepoRoot;
  std::vector<ContextSnippet> out;
  auto add = [&](std::string_view rel, std::string_view kind) {
    if (auto s = readSnippet(root, rel, kind)) out.push_back(std::move(*s));
  };
  // The root's documents by the names the scan found them under (Readme.md as README.md); facts
  // of no scan name none, and the names themselves are tried.
  auto addDoc = [&](std::string_view doc, std::string_view kind) {
    if (input.Facts.Docs.empty()) return add(doc, kind);
    if (std::string path = input.Facts.docPath(doc); !path.empty()) add(path, kind);
  };
  addDoc("CONTEXT.md", "domain_doc");
  addDoc("AGENTS.md", "repo_doc");
  addDoc("README.md", "repo_doc");
  for (const auto& adr : input.Facts.ADRFiles) add(adr, "adr");
  for (const auto& dep : input.Facts.DependencyFiles)
    add(dep, IsLockfilePath(dep) ? "dependency_lockfile" : "dependency_manifest");
  for (const auto& pkg : modulesFromHints(input.Hints))
    for (const auto& file : moduleFiles(input.Facts.Files, pkg, input.Options.Deep)) add(file, "module_file");
  // Hints the caller has already collected are used as they are; only without them is the checkout
  // examined here.
  const std::vector<CodeQualityHint> hints =
      input.CodeQuality ? *input.CodeQuality
                        : collectCodeQualityHints(root, input.Facts, input.Options,
                                                  unlistedChangedFiles(input.ChangedFiles, input.DiffRange,
                                                                       input.Facts, input.Options.Focus));
  for (const auto& file : qualityFiles(hints, input.Options)) add(file, "code_quality_file");
  return out;
}

std::string diffForFile(const Context& ctx, std::string_view repo_root, std::string_view diff_range,
                        std::string_view file) {
  if (!base::IsBlank(diff_range)) return rangeFileDiff(ctx, repo_root, diff_range, file);
  return fileDiff(ctx, repo_root, file);
}

// An unreadable file gives an empty string, but an empty file still gives the header, so the
// caller can tell the two apart.
std::string fileContentSnippet(std::string_view repo_root, std::string_view file) {
  // The snippet is cut within its first 32,000 bytes, so no more of the file is read.
  auto bytes =
      base::files::ReadFileWithin(std::string(repo_root), file, static_cast<size_t>(maxDiffSnippetBytes) + 1);
  if (!bytes) return "";
  return std::string(kNoDiffHeader) + *bytes;
}

bool isFileContentSnippet(std::string_view snippet) { return snippet.starts_with(kNoDiffHeader); }

std::vector<DiffSnippet> collectDiffSnippets(const Context& ctx, std::string_view repo_root,
                                             const std::vector<std::string>& files,
                                             std::string_view diff_range, const Options& opts) {
  return collectDiffSnippets(ctx, repo_root, files, diff_range, opts, nullptr);
}

// The diffs line up with the ranked files by index, so the list must not be reordered or shortened
// between fetching and the loop. Ranking comes before the cut, which makes the limit drop the
// files ranked last.
std::vector<DiffSnippet> collectDiffSnippets(const Context& ctx, std::string_view repo_root,
                                             const std::vector<std::string>& files,
                                             std::string_view diff_range, const Options& opts,
                                             ChangeDiff* early) {
  std::vector<std::string> ranked = rankFilesByImpact(normalizedChangedFiles(files), reviewPolicyOf(opts));
  const size_t limit = opts.Deep ? maxDeepDiffSnippetFiles : maxDiffSnippetFiles;
  // Has to be worked out before the resize; afterwards the list would always seem complete.
  const bool every_change = ranked.size() <= limit;
  if (!every_change) ranked.resize(limit);
  // Diffs fetched earlier are reused only if no file was cut and they cover the same range.
  // Otherwise they are read anew for the files that remain.
  std::vector<std::string> diffs = early && every_change && early->Range() == base::TrimSpace(diff_range)
                                       ? early->FileDiffs(ranked)
                                       : reviewedFileDiffs(ctx, repo_root, diff_range, ranked, every_change);
  std::vector<DiffSnippet> out;
  for (size_t i = 0; i < ranked.size(); i++) {
    // A stop request ends the loop but keeps the snippets made so far, so a short list is not an
    // error.
    if (ctx.stop.stop_requested()) break;
    const std::string& file = ranked[i];
    std::string text = std::move(diffs[i]);
    if (base::IsBlank(text)) text = fileContentSnippet(repo_root, file);
    text = truncateAtHunkBoundary(text, maxDiffSnippetBytes);
    // Still blank here means there was neither a diff nor readable content, and the file is left
    // out.
    if (!base::IsBlank(text)) out.push_back({file, std::move(text)});
  }
  return out;
}

}  // namespace vorn::codereview
