// The rules that look at the material of the review itself: failed analysers, ignored results
// and security hints among the line hints, and internal vocabulary leaking into public files.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "codereview/context/catalog.h"
#include "codereview/policy/options.h"
#include "codereview/rules/quality.h"
#include "codereview/rules/rules.h"

namespace vorn::codereview {

using base::ToLower;
using base::TrimSpace;

namespace {

// The recommendation speaks of "the next four" results, which is this limit less the first hint,
// so the two must change together. The closing "Why this matters" row comes on top of the limit.
constexpr size_t kMaxIgnoredResultEvidence = 5;
// Counts findings, not evidence rows: each security hint becomes a finding of its own.
constexpr size_t kMaxSecurityHintFindings = 3;
// Counts quoted lines only; with the decision rule added at the end, a drift finding holds at most
// nine rows.
constexpr size_t kMaxDriftEvidence = 8;

// Holds the fixed part of the finding; staticToolFailureFindings adds the evidence, summary and
// sources, which depend on the tools that failed.
Finding staticFailureTemplate() {
  Finding f;
  f.ID = "tools.static-failure";
  f.Title = "Fix static tool failures before architecture advice";
  f.Benefit =
      "Restores a clean correctness baseline so later architecture recommendations are judged against "
      "working code instead of compile, vet, or test failures.";
  f.Recommendation =
      "Start by fixing the failing tool output, then rerun `vorn review` so the reviewer can judge structure "
      "on a clean baseline.";
  f.Strength = std::string(kStrengthBlocking);
  f.Scopes = ruleScopes("tools.static-failure");
  return f;
}

// Recommendation and summary are left empty here because both name the first hint's line.
Finding ignoredResultTemplate() {
  Finding f;
  f.ID = "quality.ignored-results";
  f.Title = "Review ignored errors in production code";
  f.Benefit =
      "Improves error handling and observability by turning silent authoring failures into explicit handled "
      "states or documented best-effort paths.";
  f.Strength = std::string(kStrengthWorthExploring);
  f.Scopes = ruleScopes("quality.ignored-results");
  return f;
}

// ID, title and recommendation are missing here because they depend on the hint's number and its
// line rule. The scopes are looked up under the ID without its number, so all numbered findings
// share them.
Finding securityHintTemplate() {
  Finding f;
  f.Benefit =
      "Reduces exploitability by catching common injection, secret exposure, and unsafe input handling in "
      "changed code without waiting for AI review.";
  f.Strength = std::string(kStrengthStrong);
  f.Scopes = ruleScopes("security.quality-hints");
  return f;
}

Finding domainDriftTemplate() {
  Finding f;
  f.ID = "architecture.domain-language-drift";
  f.Title = "Keep internal terms out of public seams";
  f.Benefit =
      "Improves review and agent reliability by keeping public Interfaces aligned with the product nouns "
      "users and agents should learn.";
  f.Recommendation =
      "Rename public docs, CLI help, and MCP descriptions to use the canonical product terms from "
      "`CONTEXT.md`. Leave internal helper names alone until the public seam is clean.";
  f.Strength = std::string(kStrengthStrong);
  f.Scopes = ruleScopes("architecture.domain-language-drift");
  return f;
}

// A finding made of line hints is about its first hint's line.
void placeAt(Finding& f, const CodeQualityHint& hint) {
  // The anchor and the File and Line members must name the same place, so they are set together
  // from one hint.
  f.Anchors = {{hint.File, hint.Line}};
  f.File = hint.File;
  f.Line = hint.Line;
}

// The number n starts at 1 and becomes the end of the ID, so the second finding is
// "security.quality-hints.2".
Finding securityQualityHintFinding(size_t n, const CodeQualityHint& hint, const LineRule& rule) {
  Finding f = securityHintTemplate();
  f.ID = fmt::format("security.quality-hints.{}", n);
  f.Title = std::string(rule.title);
  f.Recommendation = std::string(rule.recommendation);
  f.Summary = TrimSpace(hint.Reason);
  f.Evidence = {{fmt::format("{}:{}", hint.File, hint.Line), hint.Text}};
  placeAt(f, hint);
  f.SourceIDs = {"owasp-secure-coding"};
  return f;
}

Finding domainLanguageDriftFinding(const std::vector<std::string>& terms, std::vector<Evidence> evidence) {
  Finding f = domainDriftTemplate();
  f.Summary = fmt::format(
      "`CONTEXT.md` marks {} as internal implementation language, but public-facing files still expose that "
      "vocabulary.",
      formatTermList(terms));
  // The rule goes in after the quoted lines, so the evidence opens with concrete places. The list
  // was taken by value and can be extended and moved without touching the caller's data.
  evidence.push_back(
      {"Decision rule",
       "Use product terms at public seams; keep internal terms in implementation code, ADRs, and migration "
       "notes."});
  f.Evidence = std::move(evidence);
  f.SourceIDs = {"go-package-names", "google-eng-practices"};
  return f;
}

}  // namespace

// Puts all failures into one finding with a row for each tool, while the summary names only the
// first failed command. A skipped run is no failure whatever its exit code, but -1 on a run not
// marked as skipped counts as one.
std::vector<Finding> staticToolFailureFindings(const ReviewContext& ctx) {
  std::vector<const StaticToolResult*> failed;
  for (const auto& r : ctx.Brief.Static.ToolResults)
    if (!r.Skipped && r.ExitCode != 0) failed.push_back(&r);
  if (failed.empty()) return {};
  Finding f = staticFailureTemplate();
  for (const auto* r : failed) {
    std::string out = TrimSpace(r->Output);
    // A tool that failed silently still needs a readable row: blank output and exit code 2 from
    // `go vet` give "go vet exited with code 2".
    f.Evidence.push_back(
        {r->Name, out.empty() ? fmt::format("{} exited with code {}", r->Command, r->ExitCode) : out});
  }
  f.Summary = fmt::format(
      "`{}` failed, so the review found concrete correctness or best-practice diagnostics before speculative "
      "structure work.",
      failed.front()->Command);
  f.SourceIDs = {"google-eng-practices"};
  return {f};
}

std::vector<Finding> ignoredResultFindings(const ReviewContext& ctx) {
  std::vector<const CodeQualityHint*> hints;
  // Only what the change does: a discarded result the file already had is context.
  for (const auto& h : ctx.Brief.Static.CodeQuality)
    if (const LineRule* rule = lineRuleOf(h.Kind);
        h.Changed && rule && rule->finding == HintFinding::kIgnoredResults)
      hints.push_back(&h);
  if (hints.empty()) return {};
  Finding f = ignoredResultTemplate();
  // The hints keep their order from the snapshot, so the first row is also the line that the
  // summary, the recommendation and the anchor name. With seven hints, the last two are not
  // quoted.
  for (size_t i = 0; i < hints.size() && i < kMaxIgnoredResultEvidence; ++i)
    f.Evidence.push_back({fmt::format("{}:{}", hints[i]->File, hints[i]->Line), hints[i]->Text});
  f.Evidence.push_back(
      {"Why this matters",
       "A discarded result should either be proven harmless, handled, or wrapped behind a Module Interface "
       "that makes the failure mode explicit."});
  const auto& first = *hints.front();
  f.Summary = fmt::format(
      "`{}:{}` discards a result in production code; these are often intentional, but they can also hide "
      "failed recovery, parsing, or state transitions.",
      first.File, first.Line);
  f.Recommendation = fmt::format(
      "Start with `{}:{}`, then the next four ignored results listed in evidence. For each one, either "
      "return the error, log the best-effort failure with context, or add a small test proving the ignored "
      "result is harmless.",
      first.File, first.Line);
  placeAt(f, first);
  f.SourceIDs = {"google-eng-practices"};
  return {f};
}

std::vector<Finding> securityQualityHintFindings(const ReviewContext& ctx) {
  // The hint's file must also be in this normalised list; with no changed files there are no
  // findings, even if a hint is marked as changed.
  std::vector<std::string> changed = normalizedChangedFiles(ctx.Brief.Static.ChangedFiles);
  if (changed.empty()) return {};
  const std::set<std::string, std::less<>> changedSet(changed.begin(), changed.end());
  std::vector<Finding> out;
  for (const auto& h : ctx.Brief.Static.CodeQuality) {
    if (out.size() >= kMaxSecurityHintFindings) break;
    // The lookup can give null for a kind, so the pointer is tested before its finding type is
    // read.
    const LineRule* rule = lineRuleOf(h.Kind);
    if (!h.Changed || !rule || rule->finding != HintFinding::kSecurity ||
        !changedSet.contains(TrimSpace(h.File)))
      continue;
    // Numbering by the findings already made keeps the IDs at 1, 2, 3 without gaps when hints in
    // between are passed over.
    out.push_back(securityQualityHintFinding(out.size() + 1, h, *rule));
  }
  return out;
}

// Reads the internal terms out of the headings of `CONTEXT.md`. A "## " heading opens or closes
// the section, and each "### " heading inside an open section is a term: "## Internal terms"
// followed by "### `Shard`" gives Shard. Body text is ignored.
std::vector<std::string> internalTermsFromContext(const std::vector<ContextSnippet>& snippets) {
  std::vector<std::string> terms;
  std::set<std::string> seen;
  for (const auto& s : snippets) {
    if (!base::EqualFold(s.Ref, "CONTEXT.md") || s.Kind != "domain_doc") continue;
    bool inTerms = false;
    for (const auto& raw : base::Split(s.Text, "\n")) {
      std::string line = TrimSpace(raw);
      // The blank after the two signs matters: a "### " line does not match here and so leaves the
      // section open.
      if (line.starts_with("## ")) {
        std::string lower = ToLower(line);
        // Both words may stand anywhere in the heading, so "## Internal terminology" counts as
        // well. A heading without them closes the section.
        inTerms = lower.find("internal") != std::string::npos && lower.find("term") != std::string::npos;
        continue;
      }
      if (!inTerms || !line.starts_with("### ")) continue;
      std::string term = TrimSpace(line.substr(4));
      size_t b = term.find_first_not_of("`*_ ");
      size_t e = term.find_last_not_of("`*_ ");
      // A heading made only of markup leaves nothing after stripping; it becomes "" and is dropped
      // below, since an empty term would match every line.
      term = b == std::string::npos ? "" : term.substr(b, e - b + 1);
      // Duplicates are compared in lower case across all snippets, and the first spelling is the
      // one kept.
      if (term.empty() || !seen.insert(ToLower(term)).second) continue;
      terms.push_back(term);
    }
  }
  return terms;
}

bool publicSurfaceFile(std::string_view rel) {
  // Tested first, so a test file under `mcp/src/tools/` does not count as public.
  if (isTestFile(rel)) return false;
  if (rel == "AGENTS.md" || rel == "README.md" || rel == "mcp/README.md") return true;
  if (rel.starts_with("skills/") && rel.ends_with(".md")) return true;
  return rel.starts_with("mcp/src/tools/") && rel.ends_with(".ts");
}

// Collects what stands between pairs of double quotes or backticks, joined by blanks so that words
// of neighbouring literals do not run together: `"ab" + "cd"` gives `ab cd`. Single quotes are
// ordinary characters here.
std::string quotedLineText(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c != '"' && c != '`') {
      ++i;
      continue;
    }
    // Only the same sign closes the literal, so backticks inside double quotes stay part of the
    // text.
    size_t close = line.find(c, i + 1);
    if (close == std::string_view::npos) {
      // Without a partner on this line, only the sign itself is skipped, so a complete pair
      // further on is still found.
      ++i;
      continue;
    }
    if (!out.empty()) out += ' ';
    out.append(line.substr(i + 1, close - i - 1));
    i = close + 1;
  }
  return out;
}

// Reduces a line to the part a user or agent may see; "" means there is nothing to search. In a
// tool file, `description: "Lists shards"` gives `Lists shards`, while `const shard = 1` has no
// marker and gives "". A Markdown line is searched whole.
std::string publicSearchText(std::string_view rel, std::string_view line) {
  if (rel.starts_with("mcp/src/tools/")) {
    bool marked = false;
    for (std::string_view marker : {".describe(", "description:", "nextActions", "return "})
      marked = marked || line.find(marker) != std::string_view::npos;
    if (!marked) return "";
  }
  if (rel.ends_with(".ts")) return quotedLineText(line);
  return std::string(line);
}

std::string formatTermList(const std::vector<std::string>& terms) { return formatModuleList(terms, 3); }

// Searches the public files for the terms that `CONTEXT.md` lists as internal and reports all hits
// as one finding. Without terms or a repository root there is nothing to compare, and no file is
// read.
std::vector<Finding> domainLanguageDriftFindings(const ReviewContext& ctx) {
  std::vector<std::string> terms = internalTermsFromContext(ctx.Brief.Context);
  std::string root = TrimSpace(ctx.Brief.RepoRoot);
  if (terms.empty() || root.empty()) return {};
  // Lines are lowered before the search, so the terms must be too; the original spelling stays in
  // terms for the summary.
  std::vector<std::string> lowerTerms;
  for (const auto& t : terms) lowerTerms.push_back(ToLower(t));

  // The change's new files not yet added are read in their place among the scanned ones.
  std::vector<std::string> files;
  for (const auto& rel : ctx.Facts.Files)
    if (publicSurfaceFile(rel)) files.push_back(rel);
  bool unlisted = false;
  for (auto& rel : unlistedChangedFiles(ctx.Brief.Static.ChangedFiles, ctx.Brief.Static.ReviewRange,
                                        ctx.Facts, ctx.Options.Focus))
    if (publicSurfaceFile(rel)) {
      files.push_back(std::move(rel));
      unlisted = true;
    }
  // The order decides which hits fit under the evidence limit, so files appended at the end must
  // be sorted in. Without such files, the order of the scan is left as it is.
  if (unlisted) std::sort(files.begin(), files.end());

  std::vector<Evidence> evidence;
  for (const auto& rel : files) {
    auto content = base::files::ReadFileWithin(root, rel, SIZE_MAX);
    // A file that cannot be read is passed over, and the others are still searched.
    if (!content) continue;
    auto lines = base::Split(*content, "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string text = ToLower(publicSearchText(rel, lines[i]));
      if (text.empty()) continue;
      // This is a substring test, so the term "shard" also hits "sharding". A line gives one row
      // however many terms it contains.
      bool hit = std::any_of(lowerTerms.begin(), lowerTerms.end(),
                             [&](const std::string& t) { return text.find(t) != std::string::npos; });
      if (!hit) continue;
      // Quotes the line as it stands in the file, not the lowered search text, and counts from 1.
      evidence.push_back({fmt::format("{}:{}", rel, i + 1), TrimSpace(lines[i])});
      // Returns at the eighth hit, so later lines and files are not read; evidence has been moved
      // from and must not be used after this.
      if (evidence.size() >= kMaxDriftEvidence)
        return {domainLanguageDriftFinding(terms, std::move(evidence))};
    }
  }
  if (evidence.empty()) return {};
  return {domainLanguageDriftFinding(terms, std::move(evidence))};
}

}  // namespace vorn::codereview
