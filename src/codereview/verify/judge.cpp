/*
 * Puts candidate findings before a model judge and keeps those it confirms. runJudge cuts the
 * candidates into batches and runs them in parallel; each builds a request from the findings' text
 * and excerpts of the files they name, sends it and decodes the reply. applyJudgeResults filters
 * and ranks the answered ones, while findings without an answer go back separately as unjudged.
 * Other functions choose the judge and its model from the environment, split off findings that
 * block, and cap the advisory list. Candidate ids tie a verdict to its finding, so both sides are
 * trimmed before they are compared.
 */
#include "codereview/verify/judge.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/json_put.h"
#include "base/strings.h"
#include "capture/redact/redact.h"
#include "capture/redact/secret_forms.h"
#include "cloud/json_read.h"
#include "codereview/models/ai.h"
#include "codereview/policy/options.h"
#include "codereview/rules/quality.h"
#include "codereview/verify/anchors.h"

namespace vorn::codereview {

using base::TrimSpace;
using base::json::Json;
using base::json::OJson;

namespace {

constexpr std::string_view kTruncatedMark = "\n[truncated]\n";
// How far past its budget a file is read to finish the line the budget cuts.
constexpr size_t kJudgeLineTailBytes = 4096;
constexpr std::string_view kJudgeLabel = "judge";

// An unset variable and a blank one both come back as "", so callers cannot tell them apart.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return TrimSpace(v ? v : "");
}

// A backtick-quoted run, else a path-like token with an extension and an optional ":line".
const RE2& reviewPathPattern() {
  static const RE2 re(R"(`([^`]+)`|([A-Za-z0-9_./-]+\.[A-Za-z0-9][A-Za-z0-9_-]*(?::[0-9]+)?))");
  return re;
}

// An empty list is written as JSON null, not as [], so the field stays present in the request.
OJson listOrNull(const std::vector<std::string>& values) {
  if (values.empty()) return nullptr;
  return values;
}

OJson ToJSON(const judgeContentSnippet& s) {
  OJson o = OJson::object();
  o["file"] = s.File;
  o["text"] = s.Text;
  return o;
}

OJson ToJSON(const judgeCandidate& c) {
  OJson o = OJson::object();
  o["candidate_id"] = c.CandidateID;
  o["title"] = c.Title;
  o["summary"] = c.Summary;
  o["recommendation"] = c.Recommendation;
  o["evidence"] = listOrNull(c.Evidence);
  base::json::PutTexts(o, "source_publishers", c.SourcePublishers);
  o["named_files"] = listOrNull(c.NamedFiles);
  o["file_content_snippets"] =
      c.FileContentSnippets.empty()
          ? OJson(nullptr)
          : base::json::RecordList(c.FileContentSnippets, [](const auto& s) { return ToJSON(s); });
  return o;
}

// Verdict and impact are taken as the model wrote them; unknown words pass here and are settled in
// applyJudgeResults, where a verdict other than "confirmed" drops the finding and an unknown
// impact ranks as functional.
Result<judgeResult> decodeJudgeResult(const Json& v) {
  if (auto st = cloud::jsonread::RequireObject(v, "judgeResult"); !st) return Fail(st.error());
  judgeResult r;
  cloud::jsonread::Reader rd(v);
  rd.Text("candidate_id", r.CandidateID);
  rd.Text("analysis", r.Analysis);
  rd.Text("verdict", r.Verdict);
  rd.Text("impact", r.Impact);
  rd.Int("severity", r.Severity);
  rd.Float("confidence", r.Confidence);
  rd.Text("verification_note", r.VerificationNote);
  if (auto st = rd.Done(); !st) return Fail(st.error());
  // Free text from the model can repeat what it was shown, so both texts are redacted before a
  // caller sees them.
  r.Analysis = redactModelText(r.Analysis);
  r.VerificationNote = redactModelText(r.VerificationNote);
  return r;
}

std::map<std::string, std::string, std::less<>> sourcePublisherMap(const std::vector<Source>& sources) {
  std::map<std::string, std::string, std::less<>> out;
  for (const Source& s : sources) {
    std::string id = TrimSpace(s.ID);
    if (id.empty()) continue;
    // The publisher wins, then the title, then the id itself, so a mapped source has some name.
    // When two sources carry one id, the later replaces the earlier.
    out[id] = firstNonEmpty({s.Publisher, s.Title, id});
  }
  return out;
}

std::vector<std::string> findingSourcePublishers(
    const Finding& finding, const std::map<std::string, std::string, std::less<>>& publishers) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& id : finding.SourceIDs) {
    auto it = publishers.find(TrimSpace(id));
    // Ids without a known source are skipped. Two ids of one publisher give a single entry, at the
    // place of the first.
    if (it == publishers.end()) continue;
    std::string p = TrimSpace(it->second);
    if (!p.empty() && seen.insert(p).second) out.push_back(std::move(p));
  }
  return out;
}

std::set<std::string, std::less<>> answeredCandidateIDs(const std::vector<judgeResult>& results) {
  std::set<std::string, std::less<>> out;
  for (const auto& r : results)
    if (std::string id = TrimSpace(r.CandidateID); !id.empty()) out.insert(std::move(id));
  return out;
}

struct judged {
  Finding finding;
  judgeResult result;
};

// The range is cut while the value is still 64 bits wide, since narrowing first could turn a huge
// number into an unrelated int. 5000 ranks as 1000; the 1 to 5 the prompt asks for pass unchanged.
int severityRank(const judgeResult& r) {
  return static_cast<int>(std::clamp<int64_t>(r.Severity, -1000, 1000));
}

}  // namespace

bool judgeDisabledFromEnv() { return envTrimmed("VORN_REVIEW_JUDGE") == "0"; }

// A judge that does not implement the reporter interface counts as available; one that does is
// asked. The null that judgeFromEnvWithPolicy returns when judging is switched off is not
// available.
bool judgeAvailable(const FindingJudge* judge) {
  if (judge == nullptr) return false;
  auto* a = dynamic_cast<const judgeAvailabilityReporter*>(judge);
  return a == nullptr || a->Available();
}

// The environment wins over the hint, and the hint over the built-in default. The duplicate
// adjudicator picks its model through here too, so a change affects both.
std::string resolveBedrockJudgeModel(std::string_view judge_model_hint) {
  return normalizeBedrockModelID(
      firstNonEmpty({envTrimmed("VORN_REVIEW_JUDGE_MODEL"), std::string(judge_model_hint),
                     std::string(kDefaultJudgeModel)}));
}

std::shared_ptr<const FindingJudge> judgeFromEnvWithPolicy(std::string_view judge_model_hint) {
  if (judgeDisabledFromEnv()) return nullptr;
  auto plan = resolveBedrockTransportPlan();
  // Without a route the caller still gets a judge, one that carries the plan's error text, so this
  // case stays distinct from the null that means switched off.
  if (!plan) return std::make_shared<unavailableReviewJudge>(plan.error().text());
  return std::make_shared<bedrockReviewJudge>(
      newBedrockReviewer(resolveBedrockJudgeModel(judge_model_hint), plan->newTransport()));
}

// Higher is worse. Words outside the list, the empty string included, rank 2 like "functional", so
// a misspelt impact does not drop a finding by itself; it then has to pass the confidence test in
// applyJudgeResults.
int impactRank(std::string_view impact) {
  std::string i = base::ToLower(TrimSpace(impact));
  if (i == "none") return 0;
  if (i == "cosmetic") return 1;
  if (i == "breaking") return 3;
  return 2;
}

// Rank 3 alone gives the strong label; lower ranks, unknown words included, are worth exploring.
std::string strengthFromImpact(std::string_view impact) {
  return std::string(impactRank(impact) >= impactRank("breaking") ? kStrengthStrong
                                                                  : kStrengthWorthExploring);
}

// ---- paths named in a finding ----

std::string normalizeReviewPath(std::string_view raw) {
  // Quotes, brackets and punctuation around the path go first, so that the line number stands last
  // when the suffix is tested: "(src/a.go:12)," becomes "src/a.go:12" and then "src/a.go".
  constexpr std::string_view kEdge = "`'\".,;:()[]{}";
  std::string p = base::TrimRight(base::TrimLeft(TrimSpace(raw), kEdge), kEdge);
  if (p.empty() || p.find("://") != std::string::npos) return "";
  // The suffix is cut just when it is a number, and a colon in the first two places is left alone.
  if (size_t colon = p.rfind(':');
      colon != std::string::npos && colon >= 2 && base::ParseInt(p.substr(colon + 1)))
    p.resize(colon);
  // Cleaned before the tests below, so that a path that climbs out halfway is caught:
  // "src/../../b.go" becomes "../b.go" and is refused. A name without a dot, such as "Makefile",
  // is refused as well.
  p = base::TrimPrefix(base::path::Clean(p), "./");
  if (p == "." || p == ".." || p.starts_with("../") || p.starts_with("/") || p.find('.') == std::string::npos)
    return "";
  return p;
}

// What makes a path count depends on the arguments: with known files it must be one of them; with
// neither known files nor a root, being well formed is enough; with a root alone it must exist
// there. The result keeps the order of first mention, without repeats.
std::vector<std::string> parseReviewFilePaths(std::string_view text,
                                              const std::set<std::string, std::less<>>& known,
                                              std::string_view root) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece quoted, token;
  const std::string top = TrimSpace(root);
  while (RE2::FindAndConsume(&input, reviewPathPattern(), &quoted, &token)) {
    // The group that took no part in the match has a null data pointer, which tells the two
    // alternatives apart. "see `a.go` and b.go:3" gives a.go through the first and b.go through
    // the second.
    re2::StringPiece captured = quoted.data() != nullptr ? quoted : token;
    std::string path = normalizeReviewPath(std::string_view(captured.data(), captured.size()));
    if (path.empty() || seen.contains(path)) continue;
    bool counts = false;
    if (!known.empty()) {
      counts = known.contains(path);
    } else if (top.empty()) {
      counts = true;
    } else {
      struct stat st;
      // lstat does not follow a final symbolic link, so a link counts by its own existence, even
      // when its target is gone.
      counts = ::lstat(base::path::Join({top, path}).c_str(), &st) == 0;
    }
    if (!counts) continue;
    seen.insert(path);
    out.push_back(std::move(path));
  }
  return out;
}

std::vector<std::string> uniqueStrings(const std::vector<std::string>& values) {
  return dedupeScopes(values);
}

// ---- the request ----

std::vector<std::string> findingEvidenceStrings(const Finding& finding) {
  std::vector<std::string> out;
  for (const auto& e : finding.Evidence) {
    // Trimming colons and spaces takes care of a missing half: label "rule" without a value gives
    // "rule", a value without a label stands alone, and an entry with both empty is dropped.
    std::string s = base::TrimRight(base::TrimLeft(TrimSpace(e.Label + ": " + e.Value), ": "), ": ");
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// When both lists are empty so is the set, and parseReviewFilePaths then falls back to looking on
// disk or, without a root, to accepting well-formed paths.
std::set<std::string, std::less<>> knownReviewFiles(const ReviewContext& review) {
  std::set<std::string, std::less<>> out;
  for (const auto* list : {&review.Facts.Files, &review.Brief.Static.ChangedFiles})
    for (const auto& f : *list)
      if (std::string t = TrimSpace(f); !t.empty()) out.insert(std::move(t));
  return out;
}

std::vector<std::string> namedFilesForFinding(const Finding& finding, const ReviewContext& review,
                                              const std::set<std::string, std::less<>>& known) {
  std::vector<std::string> files;
  std::set<std::string, std::less<>> seen;
  for (const std::string& text :
       {finding.Title, finding.Summary, finding.Recommendation, evidenceText(finding.Evidence)}) {
    for (auto& p : parseReviewFilePaths(text, known, review.Brief.RepoRoot))
      if (seen.insert(p).second) files.push_back(std::move(p));
  }
  const auto changed = normalizedChangedFiles(review.Brief.Static.ChangedFiles);
  const std::set<std::string, std::less<>> changed_set(changed.begin(), changed.end());
  // Changed files lead, and names decide within each group. The order matters:
  // judgeFileContentSnippets spends its budget from the front, so files of the change get their
  // text in before the others.
  std::stable_sort(files.begin(), files.end(), [&](const std::string& a, const std::string& b) {
    const bool ca = changed_set.contains(a), cb = changed_set.contains(b);
    if (ca != cb) return ca;
    return a < b;
  });
  return files;
}

std::vector<judgeContentSnippet> judgeFileContentSnippets(std::string_view root,
                                                          const std::vector<std::string>& files) {
  std::vector<judgeContentSnippet> out;
  const std::string top = TrimSpace(root);
  if (top.empty()) return out;
  // One budget covers all files of a candidate. Once it is spent, later files get no snippet; a
  // file that cannot be read is skipped and costs nothing.
  size_t budget = maxJudgeCandidateBytes;
  for (const auto& file : files) {
    if (budget == 0) break;
    // Read past the budget, so that a hard-coded value on the line it cuts is masked whole
    // before the cut; one byte more tells a file read whole from one that goes on.
    const size_t limit = budget + kJudgeLineTailBytes;
    auto raw = base::files::ReadFileWithin(top, file, limit + 1);
    if (!raw) continue;
    const bool more = raw->size() > limit;
    // The judge reads what the reviewers read: the change's hard-coded values as markers.
    std::string text = maskSecretValues(file, *raw);
    if (more || text.size() > budget) {
      // The min covers a file that goes on although masking left less text than the budget:
      // resizing upwards would pad it with NUL bytes. The mark is still added then, because the
      // file was not read whole.
      text.resize(std::min(budget, text.size()));
      text += kTruncatedMark;
    }
    // The mark comes on top of the cut, so the text can be longer than what was left, and the min
    // keeps the unsigned budget from wrapping. With 1000 bytes left, a text of 1300 becomes 1000
    // plus the 13-byte mark, and the budget ends at 0.
    budget -= std::min(budget, text.size());
    out.push_back({file, std::move(text)});
  }
  return out;
}

judgeRequest buildJudgeRequest(const std::vector<Finding>& findings, const ReviewContext& review) {
  judgeRequest req;
  req.RepoRoot = review.Brief.RepoRoot;
  req.ChangedFiles = normalizedChangedFiles(review.Brief.Static.ChangedFiles);
  // Both lookups are built once here and serve each finding of the batch.
  const auto publishers = sourcePublisherMap(review.Sources);
  const auto known = knownReviewFiles(review);
  for (const Finding& f : findings) {
    judgeCandidate c;
    c.CandidateID = f.ID;
    c.Title = f.Title;
    c.Summary = f.Summary;
    c.Recommendation = f.Recommendation;
    c.Evidence = findingEvidenceStrings(f);
    // Publishers the finding already carries come first, then those found through its source ids.
    std::vector<std::string> pubs = f.SourcePublishers;
    for (auto& p : findingSourcePublishers(f, publishers)) pubs.push_back(std::move(p));
    c.SourcePublishers = uniqueStrings(pubs);
    c.NamedFiles = namedFilesForFinding(f, review, known);
    // This needs NamedFiles in its final order, since that order decides which files the budget
    // reaches.
    c.FileContentSnippets = judgeFileContentSnippets(review.Brief.RepoRoot, c.NamedFiles);
    req.Candidates.push_back(std::move(c));
  }
  return req;
}

OJson ToJSON(const judgeRequest& request) {
  OJson o = OJson::object();
  o["repo_root"] = request.RepoRoot;
  o["changed_files"] = listOrNull(request.ChangedFiles);
  o["candidates"] = request.Candidates.empty()
                        ? OJson(nullptr)
                        : base::json::RecordList(request.Candidates, [](const auto& c) { return ToJSON(c); });
  return o;
}

// A candidate with a blank id is left out of the asked ids. No verdict can be matched to it, so
// runJudge hands it back unjudged.
std::vector<std::string> judgeCandidateIDs(const judgeRequest& request) {
  std::vector<std::string> ids;
  for (const auto& c : request.Candidates)
    if (std::string id = TrimSpace(c.CandidateID); !id.empty()) ids.push_back(std::move(id));
  return ids;
}

// ---- the call ----

std::string judgeDeveloperPrompt() {
  // The names and words here are a contract with the code: decodeJudgeResult reads the reply's
  // fields, applyJudgeResults compares the verdict, and impactRank compares the impact words.
  // Change them together. The line about a candidate left out matches runJudge, which returns such
  // a finding as unjudged instead of dropping it.
  static const std::vector<std::string> lines = {
      "You are the VORN Review Judge. You verify candidate review findings against the real file content "
      "provided "
      "and decide which of them a human must review before merge.",
      "Reply with exactly one JSON object and nothing else: the reply starts with { and ends with }.",
      "Write no preamble, no commentary, no summary and no code fence around the JSON.",
      "Shape: "
      "{\"results\":[{\"candidate_id\":string,\"analysis\":string,\"verdict\":\"confirmed\"|\"unverified\"|"
      "\"wrong\",\"impact\":\"breaking\"|\"functional\"|\"cosmetic\"|\"none\",\"severity\":1-5,"
      "\"confidence\":0-1,"
      "\"verification_note\":string}]}: candidate_id repeats the candidate's id, analysis holds the check, "
      "verdict "
      "rules on the claim, impact classes its effect, severity and confidence rate it, verification_note "
      "tells the "
      "reader.",
      "Write analysis first in each result; it is where the check happens: quote the deciding lines of the "
      "provided "
      "file content, state what the code really does, and name any part of the claimed mechanism the file "
      "contradicts.",
      "The analysis may be as long as it needs to be.",
      "No reasoning may stand outside analysis, and every result carries a non-empty analysis.",
      "Inside analysis and verification_note, quote code with backticks, never with a raw double quote: one "
      "unescaped quote makes the whole reply undecodable and costs the whole batch its verdicts.",
      "Only confirmed findings survive; mark weak or unsupported claims unverified or wrong.",
      "Confirm a finding only when the named files and their content support its title, summary, "
      "recommendation "
      "and evidence; a finding whose stated mechanism the content refutes is wrong even if its conclusion "
      "might be "
      "right.",
      "Read absolute claims (never, always, nowhere) literally: one counter-example in the content refutes "
      "them, "
      "and the analysis says whether one was found.",
      "A candidate that names no file counts as a strike against it; confirm it only when static-tool "
      "evidence "
      "proves it conclusively.",
      "impact rates what the defect does to the software if the change merges as it is:",
      "breaking: incorrect behaviour, a crash, data loss, a security hole, or a broken build or test.",
      "functional: behaviour, an API or contract, or maintainability that a reviewer should weigh.",
      "cosmetic: style, naming, wording or clarity only.",
      "none: not a real issue.",
      "Reserve breaking and functional for changes a senior engineer would want to see before merge; "
      "findings you "
      "are confident cannot break anything are cosmetic or none, and the product does not surface those.",
      "severity runs from 1 (minor) to 5 (critical); confidence from 0 to 1; verification_note is one line "
      "for the "
      "reader that sums up the analysis.",
      "Give exactly one result per candidate_id given, in the given order; a candidate left out is shipped "
      "unverified.",
      "Reply with the JSON object alone: no preamble, no fence, no trailing remarks.",
  };
  static const std::string prompt = base::Join(lines, "\n");
  return prompt;
}

Result<std::vector<judgeResult>> parseJudgeResponse(std::string_view content,
                                                    const std::vector<std::string>& asked,
                                                    std::stop_token stop) {
  return parseBatchAnswer<judgeResult>(content, asked, "judge", decodeJudgeResult, &judgeResult::CandidateID,
                                       stop);
}

// A missing client, a failed call and an unreadable reply each come back as one error for the
// whole request, and runJudge then returns all findings of that batch unjudged.
Result<std::vector<judgeResult>> bedrockReviewJudge::Judge(const Context& ctx,
                                                           const judgeRequest& request) const {
  if (!client) return Fail("review judge is not configured");
  auto input = mustJSON(ToJSON(request));
  if (!input) return Fail(input.error());
  auto completion = client->completeJSON(ctx, judgeDeveloperPrompt(), *input, defaultJudgeMaxOutputTokens);
  // These texts reach the report and the pull request: none may quote what the request carried.
  const bedrockTransport* route = client->transport.get();
  if (!completion) return Fail(maskBedrockError(std::move(completion.error()), route));
  auto results = parseJudgeResponse(completion->Text, judgeCandidateIDs(request), ctx.stop);
  if (!results)
    return Fail(
        maskBedrockError(describeUnreadCompletion(*completion, kJudgeLabel, defaultJudgeMaxOutputTokens,
                                                  std::move(results.error())),
                         route));
  return results;
}

// ---- keeping, ranking and the cap ----

std::vector<Finding> applyJudgeResults(const std::vector<Finding>& findings,
                                       const std::vector<judgeResult>& results) {
  std::map<std::string, const judgeResult*, std::less<>> by_id;
  // The map points into results, which must stay unchanged while it is used. When the model rules
  // twice on one id, the later result wins.
  for (const auto& r : results)
    if (std::string id = TrimSpace(r.CandidateID); !id.empty()) by_id[id] = &r;
  std::vector<judged> kept;
  for (const Finding& f : findings) {
    auto it = by_id.find(TrimSpace(f.ID));
    if (it == by_id.end()) continue;
    const judgeResult& r = *it->second;
    const int impact = impactRank(r.Impact);
    // A finding survives when it is confirmed and either breaking, at whatever confidence, or
    // functional with at least 0.5. Functional at 0.4 is dropped, breaking at 0.2 stays, and an
    // unknown impact word is treated as functional.
    if (!base::EqualFold(TrimSpace(r.Verdict), "confirmed")) continue;
    if (impact <= impactRank("cosmetic")) continue;
    if (impact == impactRank("functional") && r.Confidence < 0.5) continue;
    judged j{f, r};
    // The judge's impact replaces the strength the finding came in with.
    j.finding.Strength = strengthFromImpact(r.Impact);
    if (std::string note = TrimSpace(r.VerificationNote); !note.empty())
      j.finding.Evidence.push_back({"Judge verification", note});
    kept.push_back(std::move(j));
  }
  // Impact outweighs the rest, then the number of corroborations, confidence and severity: a
  // breaking finding at 0.3 comes before a functional one at 0.9. The id comes last, so that ties
  // between different ids do not depend on input order.
  std::stable_sort(kept.begin(), kept.end(), [](const judged& a, const judged& b) {
    if (int x = impactRank(a.result.Impact), y = impactRank(b.result.Impact); x != y) return x > y;
    if (a.finding.Corroboration.size() != b.finding.Corroboration.size())
      return a.finding.Corroboration.size() > b.finding.Corroboration.size();
    if (a.result.Confidence != b.result.Confidence) return a.result.Confidence > b.result.Confidence;
    if (severityRank(a.result) != severityRank(b.result))
      return severityRank(a.result) > severityRank(b.result);
    return a.finding.ID < b.finding.ID;
  });
  std::vector<Finding> out;
  for (auto& j : kept) out.push_back(std::move(j.finding));
  return out;
}

std::vector<Finding> capAdvisoryFindings(const std::vector<Finding>& findings) {
  std::vector<Finding> out = findings;
  // Sorted before the cut, so that the cut takes the lowest ranked. Here the smaller strengthRank
  // comes first, the reverse of impactRank. Confidence and severity play no part; equal strength
  // and corroboration fall back to the id.
  std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) {
    if (int x = strengthRank(a.Strength), y = strengthRank(b.Strength); x != y) return x < y;
    if (a.Corroboration.size() != b.Corroboration.size())
      return a.Corroboration.size() > b.Corroboration.size();
    return a.ID < b.ID;
  });
  if (out.size() > maxAdvisoryFindings) out.resize(maxAdvisoryFindings);
  return out;
}

bool committedTokenFinding(const Finding& finding, std::string_view repo_root) {
  // Findings of other rules leave here, before a repository file is read for them.
  if (!TrimSpace(finding.ID).starts_with("security.")) return false;
  // The rule's anchors are its lines; a token assigned to a secret's name ("api_key = ...") is
  // redacted as that name's value, so the line itself tells.
  if (!base::IsBlank(repo_root))
    for (const auto& a : finding.Anchors)
      if (auto line = anchorLineText(TrimSpace(repo_root), a.File, a.Line); line && secretTokenPattern(*line))
        return true;
  // Else the rule's evidence, its line as redacted: a token of the catalogue shows as the marker
  // of its kind (a password's value as a marker of kind "password" does not count).
  static const std::vector<std::string> markers = [] {
    std::vector<std::string> out;
    auto add = [&](std::string_view kind) {
      // What follows the marker's last colon is dropped, so that the remaining prefix matches
      // markers of this kind whatever their ending. The list is built once, on first use.
      std::string m = capture::redact::Marker(kind, "");
      out.push_back(m.substr(0, m.rfind(':') + 1));
    };
    for (const auto& form : capture::redact::kTokenForms) add(form.kind);
    add("private-key");
    return out;
  }();
  for (const auto& e : finding.Evidence)
    for (const auto& m : markers)
      if (e.Value.find(m) != std::string::npos) return true;
  return false;
}

std::pair<std::vector<Finding>, std::vector<Finding>> splitBlockingToolFindings(std::vector<Finding> findings,
                                                                                std::string_view repo_root) {
  std::vector<Finding> blocking, advisory;
  for (Finding& f : findings) {
    // A tool finding blocks by its strength, a committed token whatever its strength. The findings
    // are moved out of the by-value argument, and both lists keep the input order.
    if ((TrimSpace(f.ID).starts_with("tools.") && f.Strength == kStrengthBlocking) ||
        committedTokenFinding(f, repo_root))
      blocking.push_back(std::move(f));
    else
      advisory.push_back(std::move(f));
  }
  return {std::move(blocking), std::move(advisory)};
}

// ---- the batches ----

judgeBatchOutcome runJudge(const Context& ctx, const FindingJudge& judge,
                           const std::vector<Finding>& candidates, const ReviewContext& review) {
  // A candidate ends in one of three ways: in Judged when confirmed and kept, in Unjudged when its
  // batch failed or the reply skipped it, and in neither when the judge's ruling dropped it.
  judgeBatchOutcome out;
  if (candidates.empty()) return out;
  struct Slot {
    std::vector<Finding> batch;
    std::vector<judgeResult> results;
    std::optional<Error> error;
  };
  std::vector<Slot> slots;
  for (size_t i = 0; i < candidates.size(); i += judgeBatchSize) {
    const size_t end = std::min(candidates.size(), i + judgeBatchSize);
    slots.push_back({{candidates.begin() + static_cast<std::ptrdiff_t>(i),
                      candidates.begin() + static_cast<std::ptrdiff_t>(end)},
                     {},
                     std::nullopt});
  }
  {
    // Every batch is in flight at once; each task writes only its own slot.
    std::vector<std::jthread> tasks;
    // The slots no longer grow, so the references hold. The request is built inside the task,
    // which runs its file reads in parallel too. ctx, judge and review are shared by all tasks and
    // must stay valid until the threads join at the end of this block.
    for (Slot& slot : slots)
      tasks.emplace_back([&slot, &ctx, &judge, &review] {
        auto got = judge.Judge(ctx, buildJudgeRequest(slot.batch, review));
        if (got)
          slot.results = std::move(*got);
        else
          slot.error = std::move(got.error());
      });
  }
  out.Batches = static_cast<int>(slots.size());
  for (Slot& slot : slots) {
    // A failed batch returns all its findings unjudged but does not add to Unanswered, which
    // counts gaps in replies that could be read. Err keeps the first error in batch order,
    // whichever call finished first.
    if (slot.error) {
      out.BatchesFailed++;
      if (!out.Err) out.Err = slot.error;
      for (auto& f : slot.batch) out.Unjudged.push_back(std::move(f));
      continue;
    }
    const auto answered = answeredCandidateIDs(slot.results);
    std::vector<Finding> ruled;
    for (auto& f : slot.batch) {
      if (answered.contains(TrimSpace(f.ID))) {
        ruled.push_back(std::move(f));
      } else {
        out.Unanswered++;
        out.Unjudged.push_back(std::move(f));
      }
    }
    // applyJudgeResults sorts within one batch, so Judged is a chain of ranked batches in batch
    // order, not one overall ranking.
    for (auto& f : applyJudgeResults(ruled, slot.results)) out.Judged.push_back(std::move(f));
  }
  return out;
}

}  // namespace vorn::codereview
