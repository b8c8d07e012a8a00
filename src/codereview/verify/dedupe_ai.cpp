/*
 * Turns candidate pairs of findings into same-or-different answers from a model.
 * adjudicateDuplicatePairs first looks each pair up in the memo, then sends the rest in parallel
 * batches; each batch becomes a prompt plus JSON, a model call and a parsed reply. Verdicts find
 * their way back by pair ids built from positions, and leave as keys built from the findings' own
 * ids. The memo is shared state behind a mutex, keyed by the text that was asked about, so its
 * entries do not depend on positions. A failed batch costs its own pairs their answers and leaves
 * the others standing.
 */
#include "codereview/verify/dedupe_ai.h"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "base/json_put.h"
#include "base/strings.h"
#include "cloud/json_read.h"
#include "codereview/models/ai.h"
#include "codereview/verify/judge.h"

namespace vorn::codereview {

using base::TrimSpace;
using base::json::Json;
using base::json::OJson;

namespace {

constexpr std::string_view kDedupeLabel = "de-duplication";

// Trimmed, and cut to limit bytes followed by an ellipsis when longer.
std::string clipped(std::string_view text, size_t limit) {
  std::string t = TrimSpace(text);
  if (t.size() <= limit) return t;
  // The limit counts the text alone; the ellipsis comes on top, so a result can be a few bytes
  // longer than limit.
  t.resize(limit);
  return t + "…";
}

OJson ToJSON(const duplicateFindingT& f) {
  OJson o = OJson::object();
  o["title"] = f.Title;
  base::json::PutText(o, "summary", f.Summary);
  base::json::PutText(o, "recommendation", f.Recommendation);
  base::json::PutTexts(o, "files", f.Files);
  return o;
}

Result<duplicateVerdict> decodeVerdict(const Json& v) {
  if (auto st = cloud::jsonread::RequireObject(v, "duplicateVerdict"); !st) return Fail(st.error());
  duplicateVerdict d;
  cloud::jsonread::Reader r(v);
  r.Text("pair_id", d.PairID);
  r.Bool("same_defect", d.Same);
  r.Text("reason", d.Reason);
  // The reads above return nothing that is checked, so Done() must come before d is used: a bad
  // field shows up here.
  if (auto st = r.Done(); !st) return Fail(st.error());
  d.Reason = redactModelText(d.Reason);
  return d;
}

// What the model is asked about one finding of a pair. The files stay out: the anchor check
// between the two passes may drop some, and the question is still the same.
std::string questionKey(const duplicateFindingT& f) {
  std::string k = f.Title;
  for (const std::string* part : {&f.Summary, &f.Recommendation}) {
    // The NUL keeps the parts apart: without it, title "ab" with summary "c" and title "a" with
    // summary "bc" would give one key.
    k += '\0';
    k += *part;
  }
  return k;
}

std::string questionKey(const duplicatePairInput& pair) {
  std::string a = questionKey(pair.Left), b = questionKey(pair.Right);
  // Ordered by text, so that (x, y) and (y, x) share one key even when two passes list the
  // findings the other way round.
  if (b < a) std::swap(a, b);
  return a + '\x01' + b;
}

}  // namespace

// An empty result means the pair has not been judged yet, which callers must keep apart from a
// stored false. The key is built before the lock is taken, so the lock covers just the lookup.
std::optional<bool> duplicateVerdictMemo::find(const duplicatePairInput& pair) const {
  const std::string key = questionKey(pair);
  std::lock_guard lock(mu_);
  auto it = verdicts_.find(key);
  if (it == verdicts_.end()) return std::nullopt;
  return it->second;
}

void duplicateVerdictMemo::remember(const duplicatePairInput& pair, bool same) {
  const std::string key = questionKey(pair);
  std::lock_guard lock(mu_);
  // operator[] starts a new entry at false, so the first answer is stored as it is. After that
  // true sticks: true then false stays true, false then true becomes true.
  verdicts_[key] |= same;
}

OJson ToJSON(const duplicatePairInput& pair) {
  OJson o = OJson::object();
  o["pair_id"] = pair.PairID;
  o["finding_a"] = ToJSON(pair.Left);
  o["finding_b"] = ToJSON(pair.Right);
  return o;
}

// An unset variable reads as "" and leaves the adjudicator on, while " 0 " trims to "0" and turns
// it off. Either null return makes adjudicateDuplicatePairs hand back an empty result without an
// error.
std::shared_ptr<const duplicateAdjudicator> duplicateAdjudicatorFromEnvWithPolicy(
    std::string_view judge_model_hint) {
  const char* v = std::getenv("VORN_REVIEW_DEDUPE");
  if (TrimSpace(v ? v : "") == "0") return nullptr;
  auto plan = resolveBedrockTransportPlan();
  if (!plan) return nullptr;
  return std::make_shared<bedrockDuplicateAdjudicator>(
      newBedrockReviewer(resolveBedrockJudgeModel(judge_model_hint), plan->newTransport()));
}

// The title is trimmed but not cut, while summary and recommendation are held to their byte
// limits. The shortened texts also feed questionKey, so changing a limit changes what the memo
// takes for the same question.
duplicateFindingT duplicateAdjudicatorFinding(const Finding& finding) {
  duplicateFindingT f;
  f.Title = TrimSpace(finding.Title);
  f.Summary = clipped(finding.Summary, kAdjudicatorSummaryBytes);
  f.Recommendation = clipped(finding.Recommendation, kAdjudicatorRecommendationBytes);
  // The set yields the names sorted and without repeats, so the request does not depend on the
  // order in which the finding mentions them.
  tokenSet files = findingFiles(finding);
  f.Files.assign(files.begin(), files.end());
  return f;
}

std::vector<std::string> duplicatePairIDs(const std::vector<duplicatePairInput>& pairs) {
  std::vector<std::string> ids;
  for (const auto& p : pairs)
    if (std::string id = TrimSpace(p.PairID); !id.empty()) ids.push_back(std::move(id));
  return ids;
}

// The field names spelled out here are a contract with ToJSON, which writes pair_id, finding_a and
// finding_b, and with decodeVerdict, which reads pair_id, same_defect and reason; rename them
// together.
std::string duplicateAdjudicatorPrompt() {
  static const std::string prompt = base::Join(
      {
          "You are the VORN review de-duplicator: two AI reviewers reviewed the same code independently, and "
          "their "
          "findings are about to be shown to an engineer.",
          "For each pair, decide whether finding_a and finding_b report the same defect, so that one fix "
          "resolves "
          "both.",
          "Reply with JSON only, shaped "
          "{\"results\":[{\"pair_id\":string,\"same_defect\":true|false,\"reason\":"
          "string}]}, one result per pair, using the pair_id given; same_defect is your decision and reason "
          "says why.",
          "Same defect: the same root cause in the same code, so fixing one fixes the other; different "
          "wording, "
          "emphasis, proposed remedy or cited file still count as the same defect.",
          "Different defects: distinct root causes, even in the same file and with shared vocabulary or the "
          "same "
          "theme; never merge these.",
          "Different: an ignored error from closing a writer versus an ignored error from syncing the same "
          "writer.",
          "Different: a permissions race when a secret file is created versus that file being exposed "
          "through a bind "
          "mount.",
          "Different: a missing authorisation check versus a missing request timeout in the same handler.",
          "Different: a missing test for a code path versus a defect in that code path.",
          "Different: a retry loop without jitter versus a retry loop that retries non-idempotent requests.",
          "Judge the defect, not the prose: one shared topic sentence can hide two defects, and findings "
          "with almost "
          "no words in common can be one defect.",
          "When unsure, answer false; the errors are not symmetric: a missed merge leaves a near-duplicate, "
          "but a "
          "wrong merge deletes a real finding the engineer then never sees.",
          "Keep each reason to one short sentence naming the root cause you compared.",
      },
      "\n");
  return prompt;
}

Result<std::vector<duplicateVerdict>> parseDuplicateAdjudication(std::string_view content,
                                                                 const std::vector<std::string>& asked,
                                                                 std::stop_token stop) {
  return parseBatchAnswer<duplicateVerdict>(content, asked, "de-duplication", decodeVerdict,
                                            &duplicateVerdict::PairID, stop);
}

Result<std::vector<duplicateVerdict>> bedrockDuplicateAdjudicator::AdjudicateDuplicates(
    const Context& ctx, const std::vector<duplicatePairInput>& pairs) const {
  if (!client) return Fail("duplicate adjudicator is not configured");
  // No pairs is a success without verdicts and costs no model call.
  if (pairs.empty()) return std::vector<duplicateVerdict>{};
  OJson message = OJson::object();
  message["pairs"] = base::json::RecordList(pairs, [](const duplicatePairInput& p) { return ToJSON(p); });
  auto input = mustJSON(message);
  if (!input) return Fail(input.error());
  auto completion =
      client->completeJSON(ctx, duplicateAdjudicatorPrompt(), *input, defaultDedupeMaxOutputTokens);
  // These texts reach the report and the pull request: none may quote what the request carried.
  const bedrockTransport* route = client->transport.get();
  if (!completion) return Fail(maskBedrockError(std::move(completion.error()), route));
  auto verdicts = parseDuplicateAdjudication(completion->Text, duplicatePairIDs(pairs), ctx.stop);
  if (!verdicts)
    return Fail(
        maskBedrockError(describeUnreadCompletion(*completion, kDedupeLabel, defaultDedupeMaxOutputTokens,
                                                  std::move(verdicts.error())),
                         route));
  return verdicts;
}

duplicateAdjudication adjudicateDuplicatePairs(const Context& ctx, const duplicateAdjudicator* adjudicator,
                                               const std::vector<Finding>& findings,
                                               const std::vector<pairCandidate>& pairs,
                                               duplicateVerdictMemo* memo) {
  duplicateAdjudication out;
  if (adjudicator == nullptr || pairs.empty()) return out;
  std::vector<duplicatePairInput> records;
  std::map<std::string, std::string, std::less<>> keys;                 // pair id -> the two findings' key
  std::map<std::string, const duplicatePairInput*, std::less<>> asked;  // pair id -> what was asked
  std::set<std::string, std::less<>> answered;
  for (const pairCandidate& p : pairs) {
    // The id sent to the model comes from positions in findings, which must be valid as they are
    // not checked: 0 and 3 give "p0-3". The key handed to the caller uses the findings' own ids.
    std::string id = fmt::format("p{}-{}", p.left, p.right);
    std::string key = duplicatePairKey(findings[p.left].ID, findings[p.right].ID);
    duplicatePairInput record{id, duplicateAdjudicatorFinding(findings[p.left]),
                              duplicateAdjudicatorFinding(findings[p.right])};
    // A remembered pair counts as answered whichever way it went, but enters the same set just on
    // true. It stays out of records, so it is not sent again.
    if (auto known = memo ? memo->find(record) : std::nullopt) {
      answered.insert(id);
      if (*known) out.same.insert(std::move(key));
      continue;
    }
    keys[id] = std::move(key);
    records.push_back(std::move(record));
  }
  // The pointers are taken after records has stopped growing: a push_back that reallocates would
  // leave them dangling.
  for (const auto& r : records) asked[r.PairID] = &r;
  struct Slot {
    std::vector<duplicatePairInput> batch;
    std::optional<std::vector<duplicateVerdict>> verdicts;
    std::optional<Error> error;
  };
  std::vector<Slot> slots;
  for (size_t i = 0; i < records.size(); i += dedupeAdjudicationBatch) {
    Slot s;
    // Copied, not moved: asked still points into records, and remember() reads them when the
    // verdicts come back. 51 records give batches of 25, 25 and 1.
    s.batch.assign(
        records.begin() + static_cast<std::ptrdiff_t>(i),
        records.begin() + static_cast<std::ptrdiff_t>(std::min(records.size(), i + dedupeAdjudicationBatch)));
    slots.push_back(std::move(s));
  }
  {
    // At most eight batches (200 pairs), all in flight together; each writes only its slot.
    std::vector<std::jthread> tasks;
    // The slots are complete by now, so the references stay valid. The threads join when this
    // block closes, and the loop below relies on that to read the slots without a lock.
    for (Slot& slot : slots)
      tasks.emplace_back([&slot, &ctx, adjudicator] {
        auto got = adjudicator->AdjudicateDuplicates(ctx, slot.batch);
        if (got)
          slot.verdicts = std::move(*got);
        else
          slot.error = std::move(got.error());
      });
  }
  for (Slot& slot : slots) {
    if (!slot.verdicts) {
      if (!out.err) out.err = std::move(slot.error);
      continue;
    }
    for (const auto& v : *slot.verdicts) {
      // An id that was not sent is ignored. A pair answered twice counts once, and one true among
      // its verdicts is enough to put it in the same set.
      auto it = keys.find(TrimSpace(v.PairID));
      if (it == keys.end()) continue;
      answered.insert(it->first);
      if (v.Same) out.same.insert(it->second);
      if (memo) memo->remember(*asked.at(it->first), v.Same);
    }
  }
  out.answered = static_cast<int>(answered.size());
  return out;
}

}  // namespace vorn::codereview
