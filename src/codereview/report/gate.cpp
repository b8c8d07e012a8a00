/*
 * Narrows a patch-focused review to findings about the change and picks the findings that make a
 * run fail. The filter joins a finding's texts, pulls file-like tokens out of them and looks those
 * up among the changed files. The gate maps a level name to the highest strength rank that still
 * fails; ParseFailOnLevel brings user text into the exact spelling that the map holds.
 */
#include "codereview/report/gate.h"

#include <re2/re2.h>

#include <map>
#include <set>

#include "base/strings.h"
#include "codereview/policy/options.h"

namespace vorn::codereview {
namespace {

// A path-like run ending in a dot and an extension, captured whole.
const RE2& fileTokenPattern() {
  // A colon is outside the character set, so "src/a.cc:12" yields "src/a.cc". A full stop that
  // ends a sentence stays out too, because an extension must follow the last dot.
  static const RE2 re(R"(([A-Za-z0-9_.\-/]+\.[A-Za-z0-9]+))");
  return re;
}

// The highest strength rank that fails at each level.
const std::map<std::string, int, std::less<>>& failOnRanks() {
  // "none" has no entry, and that absence is what makes a level not gate. The names here must also
  // stay in step with FailOnLevels, which the error message lists.
  static const std::map<std::string, int, std::less<>> ranks = {
      {"any", 3}, {"speculative", 3}, {"worth-exploring", 2}, {"strong", 1}, {"blocking", 0},
  };
  return ranks;
}

}  // namespace

std::string fileLineText(std::string_view file, int line) {
  std::string f = base::TrimSpace(file);
  if (f.empty() || line <= 0) return "";
  return f + ":" + std::to_string(line);
}

std::string anchorsText(const std::vector<FindingAnchor>& anchors) {
  std::string out;
  for (const auto& a : anchors)
    if (std::string line = fileLineText(a.File, a.Line); !line.empty()) out += line + "\n";
  return out;
}

bool findingMentionsChangedFile(const std::vector<std::string>& changed_files, const Finding& finding) {
  // The finding's own file counts only together with a line.
  const std::string text =
      base::Join({finding.Title, finding.Summary, finding.Benefit, finding.Recommendation,
                  evidenceText(finding.Evidence), anchorsText(finding.Anchors),
                  fileLineText(finding.File, finding.Line)},
                 "\n");
  std::set<std::string, std::less<>> paths, names;
  for (const auto& f : changed_files) {
    std::string p = base::TrimSpace(f);
    if (p.empty()) continue;
    names.insert(base::path::Base(p));
    // This moves p away, so its base name has to be taken first.
    paths.insert(std::move(p));
  }
  // input points into text and shrinks with each match, so text has to outlive the loop. The line
  // feeds from the join are outside the pattern, which keeps a token from spanning two fields.
  re2::StringPiece input(text);
  re2::StringPiece match;
  while (RE2::FindAndConsume(&input, fileTokenPattern(), &match)) {
    std::string token =
        base::TrimRight(base::TrimLeft(std::string_view(match.data(), match.size()), "./"), "./");
    if (paths.contains(token)) return true;
    // With "src/a.cc" changed, a bare "a.cc" counts but "lib/a.cc" does not, since a token with a
    // slash must equal a whole path.
    if (token.find('/') == std::string::npos && names.contains(token)) return true;
  }
  return false;
}

std::vector<Finding> filterPatchFocusedFindings(std::vector<Finding> findings, const ReviewContext& review) {
  if (!review.Options.PatchFocused || findings.empty()) return findings;
  const std::vector<std::string> changed = normalizedChangedFiles(review.Brief.Static.ChangedFiles);
  std::erase_if(findings, [&](const Finding& f) {
    if (f.ID.starts_with("tools.")) return false;
    // With no changed files there is nothing to match, so only the "tools." findings stay.
    return changed.empty() || !findingMentionsChangedFile(changed, f);
  });
  return findings;
}

bool FailOnLevel::Enabled() const { return failOnRanks().contains(value); }

std::vector<std::string> FailOnLevels() {
  return {"none", "any", "speculative", "worth-exploring", "strong", "blocking"};
}

Result<FailOnLevel> ParseFailOnLevel(std::string_view text) {
  std::string level = base::ToLower(base::TrimSpace(text));
  // "Worth exploring" becomes "worth-exploring", so the strength words of a report also work as
  // levels.
  for (char& c : level)
    if (c == ' ' || c == '_') c = '-';
  if (level.empty() || level == "none") return FailOnLevel{"none"};
  if (failOnRanks().contains(level)) return FailOnLevel{level};
  return Fail("unsupported --fail-on level " + base::Quote(text) +
              " (want one of: " + base::Join(FailOnLevels(), ", ") + ")");
}

std::vector<Finding> GateFailures(const Report& report, const FailOnLevel& level) {
  auto it = failOnRanks().find(level.value);
  if (it == failOnRanks().end() || report.ReviewMode == "none" || !report.Findings) return {};
  std::vector<Finding> out;
  // A lower rank is more severe: "strong" has rank 1 and so catches Strong (1) and Blocking (0)
  // but not Worth exploring (2).
  for (const auto& f : *report.Findings)
    if (strengthRank(f.Strength) <= it->second) out.push_back(f);
  return out;
}

}  // namespace vorn::codereview
