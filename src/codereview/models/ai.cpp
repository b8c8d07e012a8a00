/*
 * Asks language models to review a brief and turns their JSON answers into findings.
 * prepareAIReview compacts and masks the brief and renders it into a prompt and a message;
 * bedrockAnthropicReviewer sends these through its transport, and parseAIReviewOutput decodes the
 * reply. multiAIReviewer runs its legs in parallel, shares one prepared call among its Bedrock
 * legs, merges what succeeded and fails when no leg gave a result. A prepared review points at its
 * brief, so the brief has to outlive it. The rest builds the two-leg reviewer from the environment
 * and tells the driver about models, transport and failures.
 */
#include "codereview/models/ai.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

#include "base/strings.h"
#include "capture/redact/redact.h"
#include "cloud/json_read.h"
#include "codereview/context/sources.h"
#include "codereview/policy/options.h"
#include "codereview/rules/quality.h"
#include "codereview/verify/dedupe.h"

namespace vorn::codereview {

using base::TrimSpace;
using base::json::Json;

namespace {

constexpr std::string_view kTruncatedMark = "\n[truncated]\n";
constexpr std::string_view kReviewLabel = "AI review";

template <class T>
std::vector<T> firstN(const std::vector<T>& v, size_t n) {
  return std::vector<T>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
}

// Trimmed, and cut to limit bytes with the mark when longer.
std::string cutText(std::string_view text, size_t limit) {
  std::string t = TrimSpace(text);
  if (t.size() <= limit) return t;
  // The mark goes on after the cut, so a shortened text is limit plus 13 bytes long.
  t.resize(limit);
  t += kTruncatedMark;
  return t;
}

bool isDeep(const ReviewBrief& b) { return base::EqualFold(b.Depth, "deep"); }

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return TrimSpace(v ? v : "");
}

// ---- the answer ----

struct aiRecommendation {
  std::string title, summary, benefit, recommendation, strength, file;
  std::vector<std::string> evidence, source_labels, sources;
  std::vector<FindingAnchor> anchors;
  // Kept as raw JSON because a model may write the line as a number or as text;
  // parseRecommendationLine sorts that out later, and an absent member stays empty.
  std::optional<Json> line;
};

struct aiNotableChange {
  std::string file, note;
  std::optional<Json> line;
};

struct aiReviewResponse {
  std::string overview, downstream_impact;
  std::vector<aiNotableChange> notable_changes;
  std::vector<aiRecommendation> recommendations;
};

// Copies a member without judging its type, so an odd value does not fail the decoding; an absent
// member, or a parent that is no object, gives nothing.
std::optional<Json> rawMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return *it;
}

Result<FindingAnchor> decodeAnchor(const Json& v) {
  if (auto st = cloud::jsonread::RequireObject(v, "FindingAnchor"); !st) return Fail(st.error());
  FindingAnchor a;
  int64_t line = 0;
  cloud::jsonread::Reader r(v);
  r.Text("file", a.File);
  r.Int("line", line);
  if (auto st = r.Done(); !st) return Fail(st.error());
  a.Line = static_cast<int>(line);
  return a;
}

Result<aiRecommendation> decodeRecommendation(const Json& v) {
  if (auto st = cloud::jsonread::RequireObject(v, "aiRecommendation"); !st) return Fail(st.error());
  aiRecommendation a;
  cloud::jsonread::Reader r(v);
  r.Text("title", a.title);
  r.Text("summary", a.summary);
  r.Text("benefit", a.benefit);
  r.Text("recommendation", a.recommendation);
  r.Text("strength", a.strength);
  r.Texts("evidence", a.evidence);
  r.Text("file", a.file);
  r.Texts("source_labels", a.source_labels);
  r.List("anchors", a.anchors, decodeAnchor);
  r.Texts("sources", a.sources);
  if (auto st = r.Done(); !st) return Fail(st.error());
  a.line = rawMember(v, "line");
  // Free text from the model passes through redactModelText before it leaves the decoder; file,
  // anchors and source labels stay as read, since they serve as locations and lookup keys.
  for (std::string* t : {&a.title, &a.summary, &a.benefit, &a.recommendation, &a.strength})
    *t = redactModelText(*t);
  redactModelTexts(a.evidence);
  return a;
}

Result<aiNotableChange> decodeNotableChange(const Json& v) {
  if (auto st = cloud::jsonread::RequireObject(v, "aiNotableChange"); !st) return Fail(st.error());
  aiNotableChange c;
  cloud::jsonread::Reader r(v);
  r.Text("file", c.file);
  r.Text("note", c.note);
  if (auto st = r.Done(); !st) return Fail(st.error());
  c.line = rawMember(v, "line");
  c.note = redactModelText(c.note);
  return c;
}

Result<aiReviewResponse> decodeAnswer(const Json& v) {
  if (auto st = cloud::jsonread::RequireObject(v, "aiReviewResponse"); !st) return Fail(st.error());
  aiReviewResponse out;
  cloud::jsonread::Reader r(v);
  r.Text("overview", out.overview);
  r.Text("downstream_impact", out.downstream_impact);
  r.List("notable_changes", out.notable_changes, decodeNotableChange);
  r.List("recommendations", out.recommendations, decodeRecommendation);
  if (auto st = r.Done(); !st) return Fail(st.error());
  out.overview = redactModelText(out.overview);
  out.downstream_impact = redactModelText(out.downstream_impact);
  return out;
}

// Scores a candidate object from 0 to 4 by how many of the answer's top-level keys it has;
// parseAIReviewOutput hands this to pickAnsweringJSONObject when the reply as a whole cannot be
// decoded.
int answerKeyScore(const Json& o) {
  int n = 0;
  for (const char* k : {"recommendations", "overview", "notable_changes", "downstream_impact"})
    n += o.contains(k) ? 1 : 0;
  return n;
}

// The file and line a recommendation points at: its own, else its first anchor's.
std::pair<std::string, int> recommendationFileLine(const aiRecommendation& r) {
  std::string file = TrimSpace(r.file);
  int line = parseRecommendationLine(r.line ? &*r.line : nullptr);
  if ((file.empty() || line <= 0) && !r.anchors.empty()) {
    file = TrimSpace(r.anchors[0].File);
    line = r.anchors[0].Line;
  }
  return {file, line};
}

std::vector<Finding> aiRecommendationsToFindings(const std::vector<aiRecommendation>& recs,
                                                 const ReviewBrief& brief) {
  std::vector<Finding> out;
  for (size_t i = 0; i < recs.size(); i++) {
    const aiRecommendation& r = recs[i];
    Finding f;
    f.Title = TrimSpace(r.title);
    f.Summary = TrimSpace(r.summary);
    f.Benefit = TrimSpace(r.benefit);
    f.Recommendation = TrimSpace(r.recommendation);
    if (f.Title.empty() || f.Summary.empty() || f.Benefit.empty() || f.Recommendation.empty()) continue;
    // The number is the position in the answer, skipped entries included: if the first of two
    // lacks a required text, the other is still ai.review.2.
    f.ID = fmt::format("ai.review.{}", i + 1);
    f.Scopes = {"architecture", "dependencies", "testing", "maintainability"};
    for (const auto& e : r.evidence) {
      if (std::string t = TrimSpace(e); !t.empty()) f.Evidence.push_back({"Evidence", t});
    }
    auto [file, line] = recommendationFileLine(r);
    f.File = file;
    f.Line = line;
    // A full location becomes the sole anchor; otherwise the model's own anchors are kept as they
    // came, possibly none.
    if (!file.empty() && line > 0) {
      f.Anchors = {FindingAnchor{file, line}};
    } else {
      f.Anchors = r.anchors;
    }
    f.Strength = TrimSpace(r.strength);
    if (f.Strength.empty()) f.Strength = kStrengthWorthExploring;
    f.ResolvedSources = resolveSourceLabels(r.source_labels.empty() ? r.sources : r.source_labels, brief);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<NotableChange> aiNotableChangesToNotableChanges(const std::vector<aiNotableChange>& list) {
  std::vector<NotableChange> out;
  for (const auto& c : list) {
    NotableChange n{TrimSpace(c.file), parseRecommendationLine(c.line ? &*c.line : nullptr),
                    TrimSpace(c.note)};
    if (n.File.empty() || n.Note.empty()) continue;
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

// ---- compaction ----

int contextSnippetPriority(const ContextSnippet& s) {
  // Lower numbers are kept first when the context is cut to its limit. Kinds with equal numbers
  // stay in input order through the stable sort, until the retrieved ones are interleaved.
  static const std::map<std::string, int, std::less<>> priorities = {
      {"domain_doc", 0},
      {"review_policy", 1},
      {"review_reference", 2},
      {"adr", 3},
      {"repo_doc", 4},
      {"repo_inventory", 4},
      {"indexed_code", 5},
      {"review_resource", 5},
      {"code_review_history", 5},
      {"code_review_summary", 5},
      {"module_file", 6},
      {"repo_source_file", 6},
      {"indexed_session", 7},
      {"session_transcript", 7},
      {"code_quality_file", 8},
      {"dependency_manifest", 9},
      {"dependency_lockfile", 11},
  };
  if (auto it = priorities.find(s.Kind); it != priorities.end()) return it->second;
  // A kind missing from the table ranks with indexed code when its source says it was retrieved;
  // anything else gets 10, behind manifests at 9 but ahead of lockfiles at 11.
  if (s.Source == "indexed" || s.Source.starts_with("turbopuffer:")) return 5;
  return 10;
}

bool isRetrievedSnippetKind(std::string_view kind) {
  return kind == "indexed_code" || kind == "indexed_session" || kind == "code_review_history" ||
         kind == "code_review_summary" || kind == "review_resource";
}

// Deals the retrieved snippets out by kind, round robin, so that one kind does not crowd out the
// others before a cut. Only the slots that held retrieved snippets are rewritten; other snippets
// keep their place. Slots holding a1, a2, a3, b1 become a1, b1, a2, a3, a kind that has run out
// being passed over.
std::vector<ContextSnippet> interleaveRetrievedSnippets(std::vector<ContextSnippet> snippets) {
  std::vector<size_t> positions;
  std::vector<std::string> kinds;
  std::map<std::string, std::vector<ContextSnippet>> queues;
  for (size_t i = 0; i < snippets.size(); i++) {
    const std::string& kind = snippets[i].Kind;
    if (!isRetrievedSnippetKind(kind)) continue;
    positions.push_back(i);
    if (!queues.contains(kind)) kinds.push_back(kind);
    queues[kind].push_back(snippets[i]);
  }
  if (kinds.size() < 2) return snippets;
  std::map<std::string, size_t> next;
  size_t filled = 0;
  while (filled < positions.size()) {
    for (const auto& kind : kinds) {
      auto& q = queues[kind];
      if (next[kind] < q.size() && filled < positions.size()) snippets[positions[filled++]] = q[next[kind]++];
    }
  }
  return snippets;
}

std::vector<ContextSnippet> prioritizeContextSnippets(const std::vector<ContextSnippet>& snippets) {
  std::vector<ContextSnippet> out = snippets;
  std::stable_sort(out.begin(), out.end(), [](const ContextSnippet& a, const ContextSnippet& b) {
    return contextSnippetPriority(a) < contextSnippetPriority(b);
  });
  return interleaveRetrievedSnippets(std::move(out));
}

std::vector<ContextSnippet> compactContextSnippets(const std::vector<ContextSnippet>& snippets, int limit) {
  // Reordering happens when the list is over the limit; a list that fits keeps the order it
  // arrived in.
  std::vector<ContextSnippet> out = snippets.size() > static_cast<size_t>(limit)
                                        ? firstN(prioritizeContextSnippets(snippets), limit)
                                        : snippets;
  // Secrets are masked on the full text, before the cut, since a value sliced by the limit might
  // no longer be recognised.
  for (auto& s : out)
    s.Text = cutText(maskSecretValues(s.Ref, s.Text),
                     s.Kind == "repo_inventory" ? maxAIRepoInventoryBytes : maxAIContextSnippetBytes);
  return out;
}

std::vector<DiffSnippet> compactDiffSnippets(const std::vector<DiffSnippet>& snippets, int limit) {
  std::vector<DiffSnippet> out;
  // A negative limit turned into size_t would be a huge count, so it is raised to 0. The list is
  // cut before blank snippets are dropped, so a dropped one is not replaced by a later one.
  for (const auto& s : firstN(snippets, static_cast<size_t>(std::max(limit, 0)))) {
    DiffSnippet d{s.File, truncateAtHunkBoundary(maskSecretValues(s.File, s.Diff), maxAIDiffSnippetBytes)};
    if (base::IsBlank(d.File) || base::IsBlank(d.Diff)) continue;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<StaticToolResult> compactStaticToolResults(const std::vector<StaticToolResult>& results) {
  std::vector<StaticToolResult> out = results;
  // A tool's output quotes the code it checked, secrets too.
  for (auto& r : out) r.Output = cutText(capture::redact::RedactForms(r.Output), maxAIStaticToolOutputBytes);
  return out;
}

// Cuts a copy down to what the model is sent; the caller's brief is untouched. Tool results are
// shortened in text but not in number.
ReviewBrief compactReviewBriefForAI(const ReviewBrief& brief) {
  ReviewBrief b = brief;
  const bool deep = isDeep(brief);
  StaticSnapshot& s = b.Static;
  s.ChangedFiles = firstN(s.ChangedFiles, maxAIChangedFiles);
  s.DependencyFiles = firstN(s.DependencyFiles, maxAIChangedFiles);
  s.DiffSnippets = compactDiffSnippets(s.DiffSnippets, deep ? maxAIDeepDiffSnippets : maxAIDiffSnippets);
  s.Modules = firstN(s.Modules, maxAIModuleSummaries);
  s.ToolResults = compactStaticToolResults(s.ToolResults);
  s.CodeQuality = firstN(s.CodeQuality, maxAICodeQualityHints);
  int limit = deep ? maxAIDeepContextSnippets : maxAIContextSnippets;
  // A whole-repository profile sets the context limit whether the depth is deep or not; the diff
  // limit still follows the depth.
  if (TrimSpace(brief.ReviewProfile) == "whole_repo") limit = maxAIWholeRepoContextSnippets;
  b.Context = compactContextSnippets(b.Context, limit);
  return b;
}

// ---- answer parsing ----

int parseRecommendationLine(const Json* raw) {
  // Accepts a number or text: 42 and "42" give 42, and a range such as "120-135" stops at the
  // hyphen and gives 120. Null, a fraction, or text without leading digits, such as "L42", gives
  // 0, meaning no line. A sign is read too: "-3" gives -3, which recommendationFileLine treats as
  // missing when there is an anchor to use.
  if (raw == nullptr || raw->is_null()) return 0;
  if (raw->is_number_integer()) return static_cast<int>(raw->get<int64_t>());
  if (!raw->is_string()) return 0;
  std::string s = TrimSpace(raw->get<std::string>());
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t n = 0;
  size_t digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 10; i++, digits++) n = n * 10 + (s[i] - '0');
  if (digits == 0) return 0;
  return static_cast<int>(negative ? -n : n);
}

Result<aiReviewOutput> parseAIReviewOutput(std::string_view content, const ReviewBrief& brief,
                                           std::stop_token stop) {
  Result<aiReviewResponse> answer = Fail("empty answer");
  if (auto whole = base::json::Parse(content); whole) {
    answer = decodeAnswer(*whole);
  } else {
    answer = Fail(whole.error());
  }
  // Reached both when the text is not JSON and when it is JSON of the wrong shape. The picker then
  // looks for an answering object inside the reply, for instance one wrapped in prose.
  if (!answer) {
    std::string picked = pickAnsweringJSONObject(content, answerKeyScore, stop);
    // The picker may have stopped early, so a stop is reported as a cancellation and not as an
    // unreadable answer.
    if (stop.stop_requested()) return Fail(Cancelled());
    if (!picked.empty()) {
      auto parsed = base::json::Parse(picked);
      answer = parsed ? decodeAnswer(*parsed) : Result<aiReviewResponse>(Fail(parsed.error()));
    } else if (answeredProse(content)) {
      // The parser's complaint about the first word would say nothing of what happened.
      return Fail("decode AI review JSON: " + std::string(kAnsweredProse));
    }
    // With nothing picked and no prose recognised, this still holds the error of the first
    // attempt.
    if (!answer) return Fail(Wrap("decode AI review JSON", answer.error()));
  }
  aiReviewOutput out;
  out.Overview = TrimSpace(answer->overview);
  out.DownstreamImpact = TrimSpace(answer->downstream_impact);
  out.NotableChanges = aiNotableChangesToNotableChanges(answer->notable_changes);
  out.Findings = aiRecommendationsToFindings(answer->recommendations, brief);
  return out;
}

// ---- the model client ----

std::shared_ptr<bedrockAnthropicReviewer> newBedrockReviewer(
    std::string model, std::shared_ptr<const bedrockTransport> transport) {
  return std::make_shared<bedrockAnthropicReviewer>(std::move(model), std::move(transport));
}

Result<bedrockCompletion> bedrockAnthropicReviewer::completeJSON(const Context& ctx, std::string_view system,
                                                                 std::string_view input, int maxOutputTokens,
                                                                 std::string_view body) const {
  // Without a transport the call ends in a fixed error. A failed call has its error passed through
  // maskBedrockError before it travels on.
  if (!transport) return Fail(std::string(kNoBedrockTransport));
  auto out = transport->complete(ctx, model, system, input, maxOutputTokens, body);
  if (!out) return Fail(maskBedrockError(std::move(out.error()), transport.get()));
  return out;
}

// Does the work of a call that can be done ahead of sending it. Prompt and message are both made
// from the compacted copy, and the body from those two, so the copy may be stripped only at the
// end; without a transport no body is made.
Result<preparedAIReview> prepareAIReview(const ReviewBrief& brief, const bedrockTransport* transport) {
  preparedAIReview out;
  out.labels = compactReviewBriefForAI(brief);
  out.system = reviewDeveloperPrompt(out.labels);
  auto input = mustJSON(ToJSON(out.labels));
  if (!input) return Fail(input.error());
  out.input = std::move(*input);
  if (transport) out.body = transport->prepareBody(out.system, out.input, defaultReviewMaxOutputTokens);
  // The answer is read against the source references and the catalog alone; the rest of the
  // copy goes, so a call made ready holds little more than its message.
  ReviewBrief labels;
  labels.SourceRefs = std::move(out.labels.SourceRefs);
  labels.SourceCatalog = std::move(out.labels.SourceCatalog);
  out.labels = std::move(labels);
  return out;
}

Result<PRSummaryReview> bedrockAnthropicReviewer::ReviewForSummary(const Context& ctx,
                                                                   const ReviewBrief& brief) const {
  auto call = prepareAIReview(brief);
  if (!call) return Fail(call.error());
  return reviewPrepared(ctx, *call);
}

// Holds a pointer to the brief, not a copy, so the caller keeps the brief alive until
// ReviewPrepared is done. A failure to prepare is stored and surfaces there.
preparedReview bedrockAnthropicReviewer::Prepare(const ReviewBrief& brief) const {
  return {&brief, prepareAIReview(brief, transport.get())};
}

Result<std::vector<Finding>> bedrockAnthropicReviewer::ReviewPrepared(const Context& ctx,
                                                                      const preparedReview& prepared) const {
  // An empty call means nothing was prepared, and the brief is reviewed from scratch; a call
  // holding an error means preparing failed, and that error is returned without contacting the
  // model.
  if (!prepared.call) return Review(ctx, *prepared.brief);
  if (!*prepared.call) return Fail(prepared.call->error());
  auto r = reviewPrepared(ctx, **prepared.call);
  if (!r) return Fail(r.error());
  return std::move(r->Findings);
}

Result<PRSummaryReview> bedrockAnthropicReviewer::reviewPrepared(const Context& ctx,
                                                                 const preparedAIReview& call) const {
  auto completion = completeJSON(ctx, call.system, call.input, defaultReviewMaxOutputTokens, call.body);
  if (!completion) return Fail(completion.error());
  auto parsed = parseAIReviewOutput(completion->Text, call.labels, ctx.stop);
  if (!parsed) {
    // A decoding error quotes what it last read of the answer.
    return Fail(
        maskBedrockError(describeUnreadCompletion(*completion, kReviewLabel, defaultReviewMaxOutputTokens,
                                                  std::move(parsed.error())),
                         transport.get()));
  }
  return parsed;
}

Result<std::vector<Finding>> bedrockAnthropicReviewer::Review(const Context& ctx,
                                                              const ReviewBrief& brief) const {
  auto r = ReviewForSummary(ctx, brief);
  if (!r) return Fail(r.error());
  return std::move(r->Findings);
}

bool reviewerAvailable(const AIReviewer* reviewer) {
  if (reviewer == nullptr) return false;
  // A reviewer that does not implement availabilityReporter counts as available.
  auto* a = dynamic_cast<const availabilityReporter*>(reviewer);
  return a == nullptr || a->Available();
}

// ---- the two-leg reviewer ----

void legFailureLog::record(std::string_view label, const Error* err, const Context& ctx) {
  if (err == nullptr) return;
  std::string error = err->text();
  // A count of 0 marks a run without shards, whose failure then carries no shard list.
  const int count = ctx.shard_count > 1 ? ctx.shard_count : 0;
  std::lock_guard lock(mu);
  // One entry stands for a leg, an error text and a shard count; the same failure in another shard
  // joins that entry's shards and makes no new one. The lock covers search and insert together, so
  // two shards reporting at once cannot both add it.
  auto it = std::find_if(failures.begin(), failures.end(), [&](const failure& f) {
    return f.label == label && f.error == error && f.count == count;
  });
  if (it == failures.end())
    it = failures.insert(failures.end(), {std::string(label), std::move(error), {}, count});
  if (count > 0) it->shards.emplace(ctx.shard_index, ctx.shard_label);
}

// Turns the entries into lines. If Bedrock A fails in five of 8 shards with the same error, the
// line names three and counts the rest: Bedrock A in s1, s2, s4 and 2 more: timeout. The lock is
// held to the end because order points into failures, which record may grow.
std::vector<std::string> legFailureLog::reasons() const {
  constexpr size_t kNamedShards = 3;
  std::lock_guard lock(mu);
  std::vector<const failure*> order;
  for (const auto& f : failures) order.push_back(&f);
  // Shards finish in any order; their lines come in shard order.
  std::stable_sort(order.begin(), order.end(), [](const failure* a, const failure* b) {
    // Entries without shards sort first; the others go by the first shard in their map.
    const int x = a->shards.empty() ? -1 : a->shards.begin()->first;
    const int y = b->shards.empty() ? -1 : b->shards.begin()->first;
    return x < y;
  });
  std::vector<std::string> out;
  std::map<std::string, size_t, std::less<>> whole;  // error of a leg that failed everywhere -> its line
  for (const failure* f : order) {
    std::string where;
    // A leg that failed in every shard did not run at all, as in a review of one shard.
    if (f->count > 0 && static_cast<int>(f->shards.size()) < f->count) {
      std::vector<std::string> names;
      for (const auto& [index, name] : f->shards) {
        if (names.size() == kNamedShards) break;
        names.push_back(name);
      }
      where = " in " + base::Join(names, ", ");
      if (f->shards.size() > kNamedShards)
        where += fmt::format(" and {} more", f->shards.size() - kNamedShards);
    }
    // Legs that failed everywhere with the same error share its line.
    if (where.empty()) {
      if (auto it = whole.find(f->error); it != whole.end()) {
        std::string& line = out[it->second];
        // The label goes in before the colon, blank and error text that end the line, hence the 2:
        // Bedrock A: timeout becomes Bedrock A and Bedrock B: timeout.
        line.insert(line.size() - f->error.size() - 2, " and " + f->label);
        continue;
      }
      whole.emplace(f->error, out.size());
    }
    out.push_back(f->label + where + ": " + f->error);
  }
  return out;
}

bool multiAIReviewer::Available() const {
  return std::any_of(reviewers.begin(), reviewers.end(),
                     [](const namedAIReviewer& leg) { return reviewerAvailable(leg.reviewer.get()); });
}

Result<PRSummaryReview> multiAIReviewer::ReviewForSummary(const Context& ctx,
                                                          const ReviewBrief& brief) const {
  return reviewLegs(ctx, Prepare(brief));
}

// Finds the first available Bedrock leg and prepares one call with its transport. prepareBody is
// not given the model, which completeJSON hands over separately, so the call can serve legs with
// different models. With no such leg the call stays empty and the legs work from the brief.
preparedReview multiAIReviewer::Prepare(const ReviewBrief& brief) const {
  preparedReview out{&brief, std::nullopt};
  // Built once when a leg takes it: the legs would each build the same message and body.
  for (const auto& leg : reviewers)
    if (auto* client = dynamic_cast<const bedrockAnthropicReviewer*>(leg.reviewer.get());
        client && reviewerAvailable(client)) {
      out.call = prepareAIReview(brief, client->transport.get());
      break;
    }
  return out;
}

Result<std::vector<Finding>> multiAIReviewer::ReviewPrepared(const Context& ctx,
                                                             const preparedReview& prepared) const {
  auto r = reviewLegs(ctx, prepared);
  if (!r) return Fail(r.error());
  return std::move(r->Findings);
}

Result<PRSummaryReview> multiAIReviewer::reviewLegs(const Context& ctx,
                                                    const preparedReview& prepared) const {
  const ReviewBrief& brief = *prepared.brief;
  struct Slot {
    const namedAIReviewer* leg = nullptr;
    std::optional<PRSummaryReview> result;
    std::optional<Error> error;
  };
  // Sized once before a thread starts, so the references the threads hold stay valid, and each
  // thread writes to its own slot without a lock.
  std::vector<Slot> slots(reviewers.size());
  {
    // The inner scope matters: a jthread joins when destroyed, so the slots are complete before
    // they are sorted and read below.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < reviewers.size(); i++) {
      Slot& slot = slots[i];
      slot.leg = &reviewers[i];
      if (!reviewerAvailable(slot.leg->reviewer.get())) {
        // An unavailable leg gets an error at once and no thread; it is reported beside the legs
        // that failed while running.
        slot.error = Err(reviewerUnavailableReason(*slot.leg));
        continue;
      }
      tasks.emplace_back([&slot, &ctx, &brief, &prepared] {
        const AIReviewer& r = *slot.leg->reviewer;
        // A Bedrock client takes the shared call if there is one, so the message is not rebuilt;
        // failing that, a reviewer with a summary uses it, and the rest give findings alone. A
        // shared call that failed to prepare fails each Bedrock leg with the same error.
        if (auto* client = dynamic_cast<const bedrockAnthropicReviewer*>(&r); client && prepared.call) {
          auto got = *prepared.call ? client->reviewPrepared(ctx, **prepared.call)
                                    : Result<PRSummaryReview>(Fail(prepared.call->error()));
          if (got)
            slot.result = std::move(*got);
          else
            slot.error = got.error();
        } else if (auto* s = dynamic_cast<const AIReviewerWithSummary*>(&r)) {
          auto got = s->ReviewForSummary(ctx, brief);
          if (got)
            slot.result = std::move(*got);
          else
            slot.error = got.error();
        } else {
          auto got = r.Review(ctx, brief);
          if (got)
            slot.result = PRSummaryReview{.Findings = std::move(*got)};
          else
            slot.error = got.error();
        }
      });
    }
  }  // the tasks join here
  // Sorting by name fixes whose overview is considered first, so with distinct names the merge
  // does not depend on how the legs were listed.
  std::stable_sort(slots.begin(), slots.end(),
                   [](const Slot& a, const Slot& b) { return a.leg->name < b.leg->name; });

  std::vector<std::string> errors;
  PRSummaryReview out;
  bool any = false;
  for (const Slot& slot : slots) {
    const namedAIReviewer& leg = *slot.leg;
    if (!slot.result) {
      // A slot without a result holds an error, since a leg ends in one or the other. The failure
      // is recorded even when another leg succeeds, which lets PartialReviewerFailures tell of it.
      errors.push_back(leg.label + ": " + slot.error->text());
      if (legFailures) legFailures->record(leg.label, &*slot.error, ctx);
      continue;
    }
    any = true;
    const PRSummaryReview& r = *slot.result;
    // The first leg with a non-blank text supplies it; the texts of two legs are not combined.
    if (out.Overview.empty()) out.Overview = TrimSpace(r.Overview);
    if (out.DownstreamImpact.empty()) out.DownstreamImpact = TrimSpace(r.DownstreamImpact);
    if (out.NotableChanges.empty()) out.NotableChanges = r.NotableChanges;
    for (Finding f : r.Findings) {
      // Legs may number their findings alike, so the prefix keeps the ids apart: ai.review.1 from
      // bedrock-a becomes bedrock-a.ai.review.1.
      f.ID = leg.name + "." + f.ID;
      f.Evidence.insert(f.Evidence.begin(), codereview::Evidence{"Reviewer", leg.label});
      f.Corroboration = {leg.label};
      out.Findings.push_back(std::move(f));
    }
  }
  // The legs often raise one defect twice; the driver de-duplicates the whole review again.
  if (any) {
    out.Findings = dedupeFindings(ctx, adjudicator.get(), out.Findings, verdicts.get()).Findings;
    return out;
  }
  if (errors.empty()) return Fail("AI reviewers failed");
  return Fail("AI reviewers failed: " + base::Join(errors, "; "));
}

Result<std::vector<Finding>> multiAIReviewer::Review(const Context& ctx, const ReviewBrief& brief) const {
  auto r = ReviewForSummary(ctx, brief);
  if (!r) return Fail(r.error());
  return std::move(r->Findings);
}

// ---- building the reviewer ----

std::pair<std::string, std::string> resolveBedrockReviewModels(const std::vector<std::string>& hints) {
  // Order of preference: the caller's hint, the environment, then the built-in default. Slot A
  // looks at two variables, slot B at one, and a missing hint counts as empty.
  std::string hint_a = hints.size() > 0 ? hints[0] : "", hint_b = hints.size() > 1 ? hints[1] : "";
  std::string a =
      firstNonEmpty({hint_a, envTrimmed("VORN_REVIEW_BEDROCK_MODEL_A"),
                     envTrimmed("VORN_REVIEW_ANTHROPIC_MODEL"), std::string(kDefaultBedrockModelA)});
  std::string b =
      firstNonEmpty({hint_b, envTrimmed("VORN_REVIEW_BEDROCK_MODEL_B"), std::string(kDefaultBedrockModelB)});
  return {normalizeBedrockModelID(a), normalizeBedrockModelID(b)};
}

// Shortens a model id for display: us.anthropic.claude-x-v1:0 loses everything through
// "anthropic." and then the version tail, leaving claude-x. An ARN is returned whole.
std::string shortBedrockModelName(std::string_view model) {
  std::string m = TrimSpace(model);
  if (m.empty() || m.starts_with("arn:")) return m;
  if (size_t p = m.rfind("anthropic."); p != std::string::npos) m = m.substr(p + 10);
  if (size_t p = m.find("-v1:"); p != std::string::npos && p > 0) m = m.substr(0, p);
  if (m.ends_with("-v1")) m.resize(m.size() - 3);
  return m;
}

std::string bedrockTransportShortName(std::string_view kind) {
  if (kind == "cloud") return "VORN Cloud";
  if (kind == "direct") return "AWS";
  return "";
}

// For slot Bedrock A, a model that shortens to claude-x and kind direct, this gives "Bedrock A
// (claude-x via AWS)"; an empty model or an unknown kind drops its part.
std::string bedrockLegLabel(std::string_view slot, std::string_view model, std::string_view transportKind) {
  const std::string m = shortBedrockModelName(normalizeBedrockModelID(model));
  const std::string t = bedrockTransportShortName(transportKind);
  std::string s(slot);
  if (!m.empty() && !t.empty()) return s + " (" + m + " via " + t + ")";
  if (!m.empty()) return s + " (" + m + ")";
  if (!t.empty()) return s + " (via " + t + ")";
  return s;
}

std::shared_ptr<const AIReviewer> reviewerFromEnvWithPolicy(const std::vector<std::string>& model_hints,
                                                            std::string_view judge_model_hint) {
  // Null means the model review is switched off, and at this point just the value 0 does that.
  if (envTrimmed("VORN_REVIEW_AI") == "0") return nullptr;
  auto reviewer = std::make_shared<multiAIReviewer>();
  auto plan = resolveBedrockTransportPlan();
  if (!plan) {
    const std::string reason = plan.error().text();
    // Placeholder legs carry the reason why no transport could be planned, so that it can be
    // reported; a null reviewer would read as not configured.
    reviewer->reviewers = {{"bedrock-a", "Bedrock A", std::make_shared<unavailableAIReviewer>(reason)},
                           {"bedrock-b", "Bedrock B", std::make_shared<unavailableAIReviewer>(reason)}};
    return reviewer;
  }
  auto [model_a, model_b] = resolveBedrockReviewModels(model_hints);
  reviewer->reviewers = {
      {"bedrock-a", bedrockLegLabel("Bedrock A", model_a, plan->Kind),
       newBedrockReviewer(model_a, plan->newTransport())},
      {"bedrock-b", bedrockLegLabel("Bedrock B", model_b, plan->Kind),
       newBedrockReviewer(model_b, plan->newTransport())},
  };
  reviewer->adjudicator = duplicateAdjudicatorFromEnvWithPolicy(judge_model_hint);
  return reviewer;
}

// ---- what the driver reads of a reviewer ----

std::vector<std::string> PartialReviewerFailures(const AIReviewer* reviewer) {
  // A dynamic_cast of null gives null, so a missing reviewer, like one that is not a
  // multiAIReviewer, reads as having no partial failures.
  auto* multi = dynamic_cast<const multiAIReviewer*>(reviewer);
  if (multi == nullptr || !multi->legFailures) return {};
  return multi->legFailures->reasons();
}

const duplicateAdjudicator* reviewerDuplicateAdjudicator(const AIReviewer* reviewer) {
  auto* multi = dynamic_cast<const multiAIReviewer*>(reviewer);
  return multi == nullptr ? nullptr : multi->adjudicator.get();
}

// Hands out the memo that reviewLegs gives to its own de-duplication, so a later pass can share
// it. The pointer is borrowed, as is the adjudicator's, and must not be used once the reviewer is
// gone.
duplicateVerdictMemo* reviewerDuplicateVerdicts(const AIReviewer* reviewer) {
  auto* multi = dynamic_cast<const multiAIReviewer*>(reviewer);
  return multi == nullptr ? nullptr : multi->verdicts.get();
}

namespace {
std::string unavailableReasonOf(const AIReviewer* reviewer, std::string_view label) {
  // A reason from the reviewer itself goes first; a blank or missing one falls back to a sentence
  // built from the label.
  if (auto* u = dynamic_cast<const unavailabilityReporter*>(reviewer)) {
    if (std::string r = TrimSpace(u->UnavailableReason()); !r.empty()) return r;
  }
  return std::string(label) + " reviewer is not configured";
}
}  // namespace

std::string reviewerUnavailableReason(const namedAIReviewer& leg) {
  return unavailableReasonOf(leg.reviewer.get(), leg.label);
}

std::string ReviewerUnavailableReason(const AIReviewer* reviewer) {
  if (reviewer == nullptr) return "AI reviewer not configured";
  if (auto* multi = dynamic_cast<const multiAIReviewer*>(reviewer)) {
    std::vector<std::string> reasons;
    for (const auto& leg : multi->reviewers) {
      // Legs able to run are passed over, so the text is empty when no leg is unavailable; a
      // reason shared by several legs is listed once.
      if (reviewerAvailable(leg.reviewer.get())) continue;
      std::string r = reviewerUnavailableReason(leg);
      if (std::find(reasons.begin(), reasons.end(), r) == reasons.end()) reasons.push_back(std::move(r));
    }
    return base::Join(reasons, "; ");
  }
  if (reviewerAvailable(reviewer)) return "";
  return unavailableReasonOf(reviewer, "AI");
}

std::string ReviewerTransport(const AIReviewer* reviewer) {
  if (auto* multi = dynamic_cast<const multiAIReviewer*>(reviewer)) {
    for (const auto& leg : multi->reviewers) {
      // The call recurses into the leg, so a nested group works too; the first leg that names a
      // transport speaks for the whole.
      if (std::string t = ReviewerTransport(leg.reviewer.get()); !t.empty()) return t;
    }
    return "";
  }
  if (auto* client = dynamic_cast<const bedrockAnthropicReviewer*>(reviewer)) {
    return client->transport ? client->transport->detail() : "";
  }
  return "";
}

ReviewerInfo reviewerInfoFromReviewer(const AIReviewer* reviewer) {
  ReviewerInfo info;
  if (auto* multi = dynamic_cast<const multiAIReviewer*>(reviewer)) {
    for (const auto& leg : multi->reviewers) {
      auto* client = dynamic_cast<const bedrockAnthropicReviewer*>(leg.reviewer.get());
      // A leg that is not a Bedrock client, or has a blank model, adds no model; the group's
      // transport is looked up regardless.
      if (client && !base::IsBlank(client->model)) info.Models.push_back(TrimSpace(client->model));
    }
    info.Transport = ReviewerTransport(reviewer);
  } else if (auto* client = dynamic_cast<const bedrockAnthropicReviewer*>(reviewer);
             client && !base::IsBlank(client->model)) {
    info.Models = {TrimSpace(client->model)};
    info.Transport = ReviewerTransport(reviewer);
  }
  return info;
}

std::string formatReviewerDegradation(const Error* err) {
  std::string text = err ? TrimSpace(err->text()) : "";
  if (text.empty()) return "unknown error";
  // 157 bytes plus three dots make 160, so a text of 200 bytes comes out at exactly the limit.
  if (text.size() > 160) text = text.substr(0, 157) + "...";
  return text;
}

}  // namespace vorn::codereview
