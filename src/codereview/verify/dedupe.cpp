/*
 * Folds findings that report the same defect into one, so each is shown once with the evidence of
 * all its duplicates. Each finding becomes a signature of files, title words, body words and
 * anchored lines, and two findings are duplicates when their signatures nearly coincide or when
 * the adjudicator says so. Pairs that are merely alike are gated, ranked and capped before that
 * question is asked. Findings are then grouped around the first member of each group, and a group
 * collapses into its strongest finding, which absorbs the others' metadata. Anchors should be
 * validated beforehand, because the citation step trusts them to choose the leading location.
 */
#include "codereview/verify/dedupe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "codereview/policy/options.h"
#include "codereview/verify/anchors.h"
#include "codereview/verify/dedupe_ai.h"
#include "codereview/verify/judge.h"

namespace vorn::codereview {

using base::TrimSpace;

namespace {

// A signature with every token replaced by a number, sorted: comparing two findings is then a
// walk over two short integer lists, which keeps thousands of findings (millions of pairs) cheap.
struct internedSignature {
  // Files are numbered apart from words, so an id in files means nothing in title or body. Ids
  // compare only between signatures from the same internSignatures call.
  std::vector<uint32_t> files, title, body;
};

// Hands out numbers in order of first sight. Sets that will be compared must pass through the same
// instance, or equal tokens get unequal numbers.
class tokenInterner {
 public:
  // The input is a set, so the result is free of repeats, which the intersection walks rely on.
  std::vector<uint32_t> intern(const tokenSet& tokens) {
    std::vector<uint32_t> out;
    out.reserve(tokens.size());
    // The map's size is read before the insertion, so the first new token gets 0 and the next 1,
    // while a known token keeps the number it has.
    for (const auto& t : tokens)
      out.push_back(ids_.try_emplace(t, static_cast<uint32_t>(ids_.size())).first->second);
    // Ids follow first sight, not the text order of the set, so they have to be sorted again for
    // the walks.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::unordered_map<std::string, uint32_t> ids_;
};

// One pair of interners serves all signatures, and the output keeps their order, so position i
// still means finding i.
std::vector<internedSignature> internSignatures(const std::vector<findingSignature>& signatures) {
  tokenInterner files, words;
  std::vector<internedSignature> out;
  out.reserve(signatures.size());
  for (const auto& s : signatures)
    out.push_back({files.intern(s.files), words.intern(s.title), words.intern(s.body)});
  return out;
}

// The anchored lines of each finding, apart from the signatures: only pairs that share a file
// read them, so the walk over every pair stays as compact as it was.
std::vector<std::vector<uint32_t>> internLines(const std::vector<findingSignature>& signatures) {
  tokenInterner lines;
  std::vector<std::vector<uint32_t>> out;
  out.reserve(signatures.size());
  for (const auto& s : signatures) out.push_back(lines.intern(s.lines));
  return out;
}

// Both ranges sorted and free of repeats.
template <class A, class B>
size_t intersectionSize(const A& a, const B& b) {
  // A merge walk that advances whichever side holds the smaller value: {1,4,7} against {4,7,9}
  // counts 2 in one pass.
  size_t n = 0;
  auto i = a.begin(), j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      n++;
      ++i;
      ++j;
    }
  }
  return n;
}

// The same walk as intersectionSize, with the same need for sorted ranges, but it stops at the
// first common element.
template <class S>
bool intersects(const S& a, const S& b) {
  auto i = a.begin(), j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j)
      ++i;
    else if (*j < *i)
      ++j;
    else
      return true;
  }
  return false;
}

// The intersection's size over the smaller set's; 0 when either is empty.
template <class S>
double overlap(const S& a, const S& b) {
  if (a.empty() || b.empty()) return 0;
  // Dividing by the smaller set lets a terse finding match a wordy one: two tokens both found
  // among ten score 2/2 = 1, not 2/10.
  return static_cast<double>(intersectionSize(a, b)) / static_cast<double>(std::min(a.size(), b.size()));
}

// Decides duplicates without the adjudicator. With files on both sides they must share one, and
// title and body must both overlap heavily. With no files on either side only the bodies are
// compared, and the shorter needs a minimum of tokens, since a few words can coincide by chance.
// If only one side names a file, the pair never counts as verbatim.
template <class Sig>
bool verbatim(const Sig& a, const Sig& b) {
  const bool af = !a.files.empty(), bf = !b.files.empty();
  if (!af && !bf)
    return std::min(a.body.size(), b.body.size()) >= dedupeMinTextOnlyTokens &&
           overlap(a.body, b.body) >= dedupeVerbatimOverlap;
  if (af != bf) return false;
  return intersects(a.files, b.files) && overlap(a.title, b.title) >= dedupeVerbatimOverlap &&
         overlap(a.body, b.body) >= dedupeVerbatimOverlap;
}

// Ranges from 0 to 1: a title overlap of 0.5 and a body overlap of 0.8 give 0.65. Title words are
// also part of the body, so they weigh in both halves.
template <class Sig>
double similarity(const Sig& a, const Sig& b) {
  return 0.5 * overlap(a.title, b.title) + 0.5 * overlap(a.body, b.body);
}

// Lists the pairs worth asking about, always with left < right. Verbatim pairs are left out
// because dedupeFindings groups them without asking. Both arguments must be indexed alike, one
// entry per finding.
std::vector<pairCandidate> gatedPairs(const std::vector<internedSignature>& sigs,
                                      const std::vector<std::vector<uint32_t>>& lines) {
  std::vector<pairCandidate> out;
  for (size_t i = 0; i < sigs.size(); i++) {
    for (size_t j = i + 1; j < sigs.size(); j++) {
      const auto &a = sigs[i], &b = sigs[j];
      // Pairs without a common file never become candidates, so this cheap test comes first.
      if (!intersects(a.files, b.files) || verbatim(a, b)) continue;
      // Two findings on one line may word one defect apart ("leaked copy", "memory leak"): only
      // the adjudicator can tell, so they are asked first and never fall to the cap.
      const double score = similarity(a, b);
      if (intersects(lines[i], lines[j]))
        out.push_back({i, j, score, true});
      else if (score >= dedupeCandidateScore)
        out.push_back({i, j, score});
    }
  }
  // The caller cuts the list from the end, so this order decides which pairs are asked about:
  // shared line first, then higher score. Positions break the remaining ties, which keeps the
  // choice the same from run to run.
  std::stable_sort(out.begin(), out.end(), [](const pairCandidate& a, const pairCandidate& b) {
    if (a.same_line != b.same_line) return a.same_line;
    if (a.score != b.score) return a.score > b.score;
    if (a.left != b.left) return a.left < b.left;
    return a.right < b.right;
  });
  return out;
}

std::string sortedJoined(const tokenSet& values) { return base::Join({values.begin(), values.end()}, ", "); }

// The anchor key files and lines are compared by.
std::string anchorKey(const FindingAnchor& a) {
  return normalizeAnchorFile(a.File) + ":" + std::to_string(a.Line);
}

}  // namespace

// Looked up by dedupeTokens after lowercasing, singularizing and dropping tokens under three
// bytes, so shorter words need no entry here.
const tokenSet& dedupeStopWords() {
  static const tokenSet words = {
      "the",    "and",    "for",     "with",   "that",  "this",    "from",    "into",  "can",     "are",
      "was",    "were",   "has",     "have",   "but",   "not",     "which",   "when",  "where",   "what",
      "who",    "how",    "why",     "would",  "could", "should",  "will",    "may",   "might",   "must",
      "there",  "their",  "them",    "then",   "than",  "they",    "these",   "those", "also",    "only",
      "just",   "even",   "still",   "yet",    "both",  "each",    "any",     "all",   "its",     "does",
      "done",   "being",  "been",    "use",    "used",  "using",   "make",    "made",  "get",     "got",
      "inside", "within", "without", "before", "after", "during",  "because", "while", "however", "instead",
      "rather", "such",   "here",    "over",   "under", "between", "against", "about", "more",    "most",
      "less",   "least",  "very",    "same",   "other", "code",    "line",    "call",  "calls",   "case",
      "way",    "thing",
  };
  return words;
}

// Works byte by byte and keeps the length. The characters -, ., / and _ survive so that paths and
// identifiers stay whole, while other punctuation and non-ASCII bytes become spaces: "Foo::bar(x)"
// turns into "foo  bar x ".
std::string normalizeDuplicateText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_';
    if (!kept) c = ' ';
  }
  return out;
}

// A crude cut that only has to treat both sides alike: "errors" becomes "error" and "status"
// becomes "statu", while "class" and the four-letter "uses" stay as they are.
std::string singularize(std::string_view token) {
  if (token.size() > 4 && token.ends_with('s') && !token.ends_with("ss")) token.remove_suffix(1);
  return std::string(token);
}

// Dots and dashes are trimmed only at the ends of a piece, so "main.cpp." yields "main.cpp" and
// "--flag" yields "flag". A piece made up solely of them becomes empty and falls to the length
// test.
tokenSet dedupeTokens(std::string_view text) {
  tokenSet out;
  const std::string norm = normalizeDuplicateText(text);
  // The pieces are views into norm, which therefore must stay unchanged until the loop ends.
  std::string_view rest(norm);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    size_t end = rest.find(' ', start);
    std::string_view piece = rest.substr(start, end == std::string_view::npos ? rest.npos : end - start);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    while (!piece.empty() && (piece.front() == '.' || piece.front() == '-')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '.' || piece.back() == '-')) piece.remove_suffix(1);
    std::string token = singularize(piece);
    // The length is tested after the plural is cut, in bytes.
    if (token.size() >= 3 && !dedupeStopWords().contains(token)) out.insert(std::move(token));
  }
  return out;
}

// Filters names picked out of prose. Anything with a slash passes; a bare name needs three
// characters before its last dot and an extension of two or more letters. So "main.cpp" passes,
// while "e.g" and "v1.2" give "".
std::string normalizeDedupeFile(std::string_view path) {
  std::string p = base::ToLower(TrimSpace(path));
  if (p.empty() || p.find('/') != std::string::npos) return p;
  const size_t dot = p.rfind('.');
  if (dot == std::string::npos || dot < 3) return "";
  std::string_view ext = std::string_view(p).substr(dot + 1);
  if (ext.size() < 2 || !std::all_of(ext.begin(), ext.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return "";
  return p;
}

// Lowercased for comparison only, so spellings that differ in case count as one file; the finding
// keeps its own path.
std::string normalizeFindingFile(std::string_view path) { return base::ToLower(normalizeAnchorFile(path)); }

// Cited locations and paths merely mentioned in the text go into one set, so two findings can
// share a file that one of them only talks about.
tokenSet findingFiles(const Finding& finding) {
  tokenSet out;
  auto add = [&](std::string f) {
    if (!f.empty()) out.insert(std::move(f));
  };
  // The finding's own file and anchors name a file whatever it is called ("a.c", "README");
  // only a name picked out of free text has to look like one.
  add(normalizeFindingFile(finding.File));
  for (const auto& a : finding.Anchors) add(normalizeFindingFile(a.File));
  static const std::set<std::string, std::less<>> kAnyPath;
  for (const std::string& text :
       {finding.Title, finding.Summary, finding.Recommendation, evidenceText(finding.Evidence)})
    for (const auto& p : parseReviewFilePaths(text, kAnyPath, "")) add(normalizeDedupeFile(p));
  return out;
}

// The lines a finding is anchored to, its own location among them.
tokenSet findingLines(const Finding& finding) {
  tokenSet out;
  // Anchors mostly repeat the finding's own file: it is normalised once.
  const std::string own = normalizeFindingFile(finding.File);
  auto add = [&](const std::string& file, int line) {
    // Zero or less means the location has no line. It must not produce a key, or all findings
    // without a line in a file would seem to share one.
    if (line <= 0) return;
    std::string f = file == finding.File ? own : normalizeFindingFile(file);
    // Keys look like "src/a.cpp:12" and match on the exact line; neighbouring lines do not count
    // as shared.
    if (!f.empty()) out.insert(f + ":" + std::to_string(line));
  };
  add(finding.File, finding.Line);
  for (const auto& a : finding.Anchors) add(a.File, a.Line);
  return out;
}

// The body repeats the title's words, so two findings still overlap when one states the defect in
// its title and the other in its summary.
findingSignature newFindingSignature(const Finding& finding) {
  return {findingFiles(finding), dedupeTokens(finding.Title),
          dedupeTokens(finding.Title + " " + finding.Summary + " " + finding.Recommendation),
          findingLines(finding)};
}

// Runs on the token sets themselves through the same template dedupeFindings uses on numbers, so
// both give the same answer.
bool verbatimDuplicate(const findingSignature& a, const findingSignature& b) { return verbatim(a, b); }

double findingSimilarity(const findingSignature& a, const findingSignature& b) { return similarity(a, b); }

// Only the signatures matter. The left and right of each pair are positions in that list, so it
// has to be in the findings' order.
std::vector<pairCandidate> gatedFindingPairs(const std::vector<Finding>&,
                                             const std::vector<findingSignature>& signatures) {
  return gatedPairs(internSignatures(signatures), internLines(signatures));
}

// Ordering the ids first makes the key the same for (a, b) and (b, a). The NUL keeps "ab" with "c"
// apart from "a" with "bc", and dedupeFindings splits the key at it again.
std::string duplicatePairKey(std::string_view a, std::string_view b) {
  if (b < a) std::swap(a, b);
  std::string key(a);
  key.push_back('\0');
  key += b;
  return key;
}

// Criteria apply in turn, each only when the earlier ones tie: lower strength rank, more anchors,
// longer recommendation, longer summary, smaller ID. IDs compare as text, so "x.10" precedes
// "x.2". Full ties return false both ways, as sorting requires.
bool betterSurvivor(const Finding& a, const Finding& b) {
  if (int x = strengthRank(a.Strength), y = strengthRank(b.Strength); x != y) return x < y;
  if (a.Anchors.size() != b.Anchors.size()) return a.Anchors.size() > b.Anchors.size();
  if (size_t x = TrimSpace(a.Recommendation).size(), y = TrimSpace(b.Recommendation).size(); x != y)
    return x > y;
  if (size_t x = TrimSpace(a.Summary).size(), y = TrimSpace(b.Summary).size(); x != y) return x > y;
  return a.ID < b.ID;
}

// Holds just the first reviewer; collapseFindingGroup gathers the complete set separately.
MergedFinding mergedFindingRecord(const Finding& f) {
  return {f.ID, f.Corroboration.empty() ? "" : f.Corroboration.front(), TrimSpace(f.Title),
          TrimSpace(f.Summary), TrimSpace(f.Recommendation)};
}

// The first list's anchors lead and win over repeats. Paths are only trimmed for the comparison,
// so "./a.cpp" and "a.cpp" at the same line both stay.
std::vector<FindingAnchor> mergeFindingAnchors(const std::vector<FindingAnchor>& a,
                                               const std::vector<FindingAnchor>& b) {
  std::vector<FindingAnchor> out;
  std::set<std::string, std::less<>> seen;
  for (const auto* list : {&a, &b})
    for (const auto& anchor : *list) {
      std::string file = TrimSpace(anchor.File);
      if (file.empty() || !seen.insert(file + ":" + std::to_string(anchor.Line)).second) continue;
      out.push_back(anchor);
    }
  return out;
}

// A source repeats only when both id and label agree; the same id under another label is kept.
// Sources with neither are dropped.
std::vector<ResolvedSource> mergeResolvedSources(const std::vector<ResolvedSource>& a,
                                                 const std::vector<ResolvedSource>& b) {
  std::vector<ResolvedSource> out;
  std::set<std::string, std::less<>> seen;
  for (const auto* list : {&a, &b})
    for (const auto& s : *list) {
      std::string id = TrimSpace(s.ID), label = TrimSpace(ResolvedSourceLabel(s));
      if (id.empty() && label.empty()) continue;
      if (seen.insert(id + "|" + label).second) out.push_back(s);
    }
  return out;
}

// Title, summary and recommendation stay the survivor's own. The loser's wording lives on in
// MergedFindings, followed by whatever the loser had absorbed earlier, so repeated merging loses
// no record.
Finding mergeFindingMetadata(Finding survivor, const Finding& loser) {
  survivor.MergedFindings.push_back(mergedFindingRecord(loser));
  survivor.MergedFindings.insert(survivor.MergedFindings.end(), loser.MergedFindings.begin(),
                                 loser.MergedFindings.end());
  survivor.Evidence.insert(survivor.Evidence.end(), loser.Evidence.begin(), loser.Evidence.end());
  survivor.Anchors = mergeFindingAnchors(survivor.Anchors, loser.Anchors);
  auto joined = [](std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return uniqueStrings(first);
  };
  survivor.SourceIDs = joined(std::move(survivor.SourceIDs), loser.SourceIDs);
  survivor.SourcePublishers = joined(std::move(survivor.SourcePublishers), loser.SourcePublishers);
  survivor.Scopes = joined(std::move(survivor.Scopes), loser.Scopes);
  survivor.ResolvedSources = mergeResolvedSources(survivor.ResolvedSources, loser.ResolvedSources);
  // A lower rank is the stronger one, so the merged finding carries the better strength of the
  // two.
  if (strengthRank(loser.Strength) < strengthRank(survivor.Strength)) survivor.Strength = loser.Strength;
  if (base::IsBlank(survivor.Benefit)) survivor.Benefit = loser.Benefit;
  return survivor;
}

// Makes the cited location and the first anchor agree. A finding with a file gets its matching
// anchor moved to the front; one without a file takes its location from the first anchor.
Finding normalizeFindingCitation(Finding f) {
  if (!base::IsBlank(f.File)) {
    // Only a location that survived anchor validation may lead; a file and line the model wrote
    // but validation dropped (outside the repository, off the change) never come back here.
    const std::string primary = normalizeAnchorFile(f.File) + ":" + std::to_string(f.Line);
    auto it = std::find_if(f.Anchors.begin(), f.Anchors.end(),
                           [&](const FindingAnchor& a) { return anchorKey(a) == primary; });
    // A file cited without its line (the model's line did not hold) takes its first anchored one.
    if (it == f.Anchors.end() && f.Line <= 0) {
      const std::string file = normalizeAnchorFile(f.File);
      it = std::find_if(f.Anchors.begin(), f.Anchors.end(),
                        [&](const FindingAnchor& a) { return normalizeAnchorFile(a.File) == file; });
      if (it != f.Anchors.end()) f.Line = it->Line;
    }
    // With no anchor to back the citation, the finding is returned as it came, anchors in their
    // old order.
    if (it == f.Anchors.end()) return f;
    const std::string lead = anchorKey(*it);
    // For a finding at a.cpp:9 with anchors b.cpp:2 and a.cpp:9, the result is a.cpp:9, b.cpp:2.
    // Later repeats of the lead are dropped on the way.
    std::vector<FindingAnchor> anchors = {*it};
    for (const auto& a : f.Anchors)
      if (anchorKey(a) != lead) anchors.push_back(a);
    f.Anchors = std::move(anchors);
  } else if (!f.Anchors.empty()) {
    f.File = f.Anchors.front().File;
    f.Line = f.Anchors.front().Line;
  }
  return f;
}

// The part of the ID before its first dot: "alpha.3" gives "alpha". An ID that begins with a dot
// is returned whole, so the result is never empty.
std::string findingProvider(const Finding& finding) {
  std::string id = TrimSpace(finding.ID);
  if (id.empty()) return "unknown";
  size_t dot = id.find('.');
  if (dot != std::string::npos && dot > 0) return id.substr(0, dot);
  return id;
}

// Members are positions in findings and must not be empty, since the best of them becomes the
// survivor. A single member is allowed and still gets its citation and notes put in order.
Finding collapseFindingGroup(const std::vector<Finding>& findings, const std::vector<size_t>& members) {
  std::vector<const Finding*> ordered;
  for (size_t m : members) ordered.push_back(&findings[m]);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Finding* a, const Finding* b) { return betterSurvivor(*a, *b); });
  Finding survivor = *ordered.front();
  tokenSet reviewers(survivor.Corroboration.begin(), survivor.Corroboration.end());
  tokenSet providers = {findingProvider(survivor)};
  // Losers are folded in from best to worst, so where the survivor lacks a benefit, the
  // best-ranked loser that has one supplies it.
  for (size_t i = 1; i < ordered.size(); i++) {
    survivor = mergeFindingMetadata(std::move(survivor), *ordered[i]);
    reviewers.insert(ordered[i]->Corroboration.begin(), ordered[i]->Corroboration.end());
    providers.insert(findingProvider(*ordered[i]));
  }
  std::set<std::string, std::less<>> seen;
  // Findings merged in an earlier pass can bring the same record along twice; the first one stays.
  std::erase_if(survivor.MergedFindings,
                [&](const MergedFinding& m) { return !seen.insert(m.ID + "|" + m.Title).second; });
  // Has to follow the merging, because the anchor that backs the survivor's location may have come
  // from a loser.
  survivor = normalizeFindingCitation(std::move(survivor));
  // Notes from an earlier pass, the losers' included, are removed before a fresh one is added, so
  // they neither pile up nor show outdated counts.
  std::erase_if(survivor.Evidence, [](const Evidence& e) {
    return e.Label == "Corroboration" || e.Label == "Duplicates merged";
  });
  survivor.Corroboration.assign(reviewers.begin(), reviewers.end());
  // Several distinct reviewers count as corroboration. Three copies from one reviewer do not, and
  // are noted as "3 near-identical findings" instead. A lone finding with at most one reviewer
  // gets no note.
  if (reviewers.size() > 1) {
    survivor.Evidence.push_back({"Corroboration", fmt::format("Raised independently by {} reviewers: {}",
                                                              reviewers.size(), sortedJoined(reviewers))});
  } else if (members.size() > 1) {
    survivor.Evidence.push_back({"Duplicates merged", fmt::format("{} near-identical findings from {}",
                                                                  members.size(), sortedJoined(providers))});
  }
  return survivor;
}

// Output follows the order of each group's first finding. An adjudicator error is passed on in Err
// and does not stop the grouping, which goes on with the verbatim matches and the answers
// received.
dedupeOutcome dedupeFindings(const Context& ctx, const duplicateAdjudicator* adjudicator,
                             const std::vector<Finding>& findings, duplicateVerdictMemo* memo) {
  dedupeOutcome out;
  if (findings.size() < 2) {
    // Nothing to fold, but a lone finding is cited like any other.
    for (size_t i = 0; i < findings.size(); i++) out.Findings.push_back(collapseFindingGroup(findings, {i}));
    return out;
  }
  std::vector<findingSignature> signatures;
  signatures.reserve(findings.size());
  for (const auto& f : findings) signatures.push_back(newFindingSignature(f));
  const std::vector<internedSignature> sigs = internSignatures(signatures);
  std::vector<pairCandidate> pairs = gatedPairs(sigs, internLines(signatures));
  // Counted before the cap, so Gated can exceed the number of pairs asked about.
  out.Gated = static_cast<int>(pairs.size());
  // The pairs are already ranked, so the cut drops the weakest. They go unasked, and are not
  // joined on their own account.
  if (pairs.size() > maxAdjudicatedPairs) pairs.resize(maxAdjudicatedPairs);
  duplicateAdjudication same = adjudicateDuplicatePairs(ctx, adjudicator, findings, pairs, memo);
  out.Adjudicated = same.answered;
  out.Err = std::move(same.err);

  // The same-defect answers as position pairs, so grouping compares numbers, not id texts.
  std::unordered_set<uint64_t> same_positions;
  if (!same.same.empty()) {
    // The keys are views into the findings' IDs, which stay put for the whole call. Each ID maps
    // to a list because several findings may carry the same one.
    std::unordered_map<std::string_view, std::vector<size_t>> positions;
    for (size_t i = 0; i < findings.size(); i++) positions[findings[i].ID].push_back(i);
    for (const std::string& key : same.same) {
      const size_t nul = key.find('\0');
      auto a = positions.find(std::string_view(key).substr(0, nul));
      auto b = positions.find(std::string_view(key).substr(nul + 1));
      if (a == positions.end() || b == positions.end()) continue;
      // The smaller position goes in the upper 32 bits and the larger in the lower, so positions 5
      // and 2 are stored as 2 << 32 | 5 whichever side came first.
      for (size_t x : a->second)
        for (size_t y : b->second) same_positions.insert(uint64_t(std::min(x, y)) << 32 | std::max(x, y));
    }
  }

  // Each finding joins the first group whose first member it duplicates; membership is not
  // transitive through later members.
  std::vector<std::vector<size_t>> groups;
  // Since j only grows, a group's first member is always below j, which matches the smaller-first
  // packing of same_positions. If 0 matches 1 and 1 matches 2, but 0 does not match 2, the groups
  // are {0, 1} and {2}.
  for (size_t j = 0; j < findings.size(); j++) {
    bool joined = false;
    for (auto& g : groups) {
      const size_t first = g.front();
      if (verbatim(sigs[first], sigs[j]) || same_positions.contains(uint64_t(first) << 32 | j)) {
        g.push_back(j);
        joined = true;
        break;
      }
    }
    if (!joined) groups.push_back({j});
  }
  for (const auto& g : groups) {
    out.Findings.push_back(collapseFindingGroup(findings, g));
    // Counts findings that disappeared: a group of three adds 2, a group of one adds nothing.
    out.Merged += static_cast<int>(g.size()) - 1;
  }
  return out;
}

}  // namespace vorn::codereview
