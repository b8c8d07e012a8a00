/*
 * Builds the Markdown text of a review report. RenderMarkdown writes the warnings first, then the
 * recommendations, then the verbose sections, appending everything to one Writer. The Writer
 * passes the text it is given through ShowControls and adds colour itself, so new output should go
 * through its methods and not be joined on elsewhere. The render helpers outside the Writer return
 * plain strings or lists, and an empty result tells renderFinding to leave that section out.
 */
#include "codereview/report/report_markdown.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "codereview/policy/options.h"
#include "codereview/report/evidence.h"
#include "termstyle/show_controls.h"
#include "termstyle/termstyle.h"

namespace vorn::codereview {

using base::IsBlank;
using base::Join;
using base::TrimSpace;

namespace {

constexpr std::string_view kColourOn = "\x1b[38;2;61;220;151m";
constexpr std::string_view kColourOff = "\x1b[0m";

// Trimmed entries, blanks and repeats dropped, first occurrence kept.
std::vector<std::string> distinctTrimmed(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& v : values) {
    std::string t = TrimSpace(v);
    // insert copies t into seen, and only then is t moved to the result; a blank entry never
    // reaches seen.
    if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

// A model's error can run to a kilobyte (each leg's text, the provider's raw reply): the warning
// keeps one short line per reason, whole under --verbose.
constexpr size_t kShortReason = 160;

// Cuts a reason to its first line and at most the short length. cut is only ever set to true, so
// one flag can be passed along a whole list of reasons and tells at the end whether any of them
// lost text.
std::string shortReason(std::string_view reason, bool& cut) {
  std::string line(reason.substr(0, reason.find('\n')));
  // Three bytes are held back for the dots: a 200-byte line is truncated to 157 and ends up no
  // longer than 160.
  if (line.size() > kShortReason) line = base::TruncateUTF8(line, kShortReason - 3) + "...";
  // Comparing sizes catches both kinds of loss, later lines dropped and a long first line
  // shortened.
  if (line.size() != reason.size()) cut = true;
  return line;
}

// The reasons inside the warning's first line when they are short together, else one line each
// below it.
std::string degradedWarning(const Report& r, std::string_view head, std::string_view tail) {
  bool cut = false;
  std::vector<std::string> reasons;
  for (const auto& reason : r.DegradedReasons)
    reasons.push_back(r.Verbose ? reason : shortReason(reason, cut));
  const std::string joined = Join(reasons, "; ");
  // A single reason stays inline whatever its length. Two reasons of 59 bytes join to 59 + 2 + 59
  // = 120 and still fit; two of 60 make 122 and go on lines of their own.
  if (reasons.size() == 1 || joined.size() <= 120)
    return "> Warning: " + std::string(head) + " (" + joined + "); " + std::string(tail) +
           (cut ? " (`--verbose` shows the whole error)" : "") + ".\n\n";
  std::string out = "> Warning: " + std::string(head) + "; " + std::string(tail) + ":\n";
  for (const auto& reason : reasons) out += "> - " + reason + "\n";
  if (cut) out += "> (`--verbose` shows each in full)\n";
  return out + "\n";
}

class Writer {
 public:
  explicit Writer(bool colour) : colour_(colour) {}

  // Findings, paths and evidence come from the repository and the models: only the colour below
  // may write an escape.
  Writer& text(std::string_view s) {
    // The line feeds of the layout come through here as well, so the document's structure relies
    // on ShowControls keeping them.
    out_ += termstyle::ShowControls(s);
    return *this;
  }
  Writer& coloured(std::string_view s) {
    if (colour_) out_ += kColourOn;
    text(s);
    if (colour_) out_ += kColourOff;
    return *this;
  }
  Writer& line(std::string_view s) { return text(s).text("\n"); }
  Writer& item(std::string_view s) { return text("- ").line(s); }
  Writer& blank() { return text("\n"); }
  // A coloured heading or label on a line of its own.
  Writer& heading(std::string_view s) { return coloured(s).text("\n"); }
  // A coloured bold label, a blank and the value on one line.
  Writer& labelled(std::string_view label, std::string_view value) {
    return coloured(label).text(" ").line(value);
  }

  // Trailing line feeds stripped, exactly one added.
  std::string finish() {
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    out_ += '\n';
    // The buffer is moved out, so a Writer gives its document once and is done after this call.
    return std::move(out_);
  }

 private:
  bool colour_;
  std::string out_;
};

// Writes one numbered finding; the reason and the next step are always there, the other parts only
// when they have content. Each part starts with a blank line, because Markdown would otherwise run
// neighbouring lines together into one paragraph.
void renderFinding(Writer& w, int number, const Finding& f, const Report& r,
                   const std::map<std::string, Source>& sources) {
  w.heading("### " + std::to_string(number) + ". " + f.Title).blank();
  w.labelled("**Why:**", f.Summary);
  if (!IsBlank(f.Benefit)) w.blank().labelled("**Benefit:**", f.Benefit);
  w.blank().labelled("**Do next:**", f.Recommendation);
  if (std::string agreement = renderCorroboration(f); !agreement.empty())
    w.blank().labelled("**Agreement:**", agreement);
  if (auto merged = renderMergedFindings(f); !merged.empty()) {
    w.blank().heading("**Also reported as:**");
    for (const auto& m : merged) w.item(m);
  }
  if (auto informed = renderFindingAttributions(f, sources); !informed.empty())
    w.blank().labelled("**Informed by:**", Join(informed, " · "));
  // A location the file does not have is said on every page; --verbose lists it with the evidence.
  if (!r.Verbose)
    for (const auto& e : f.Evidence)
      if (e.Label == "Location") w.blank().labelled("**Location:**", e.Value);
  if (r.Verbose && !f.Evidence.empty()) {
    w.blank().heading("**Evidence:**");
    for (const auto& e : f.Evidence) w.item(e.Label + ": " + e.Value);
  }
  if (r.Verbose && !f.Anchors.empty()) {
    w.blank().heading("**Anchors:**");
    for (const auto& a : f.Anchors) w.item("`" + a.File + ":" + std::to_string(a.Line) + "`");
  }
  w.blank();
}

// What the degraded-run warning can say of the findings: the reasons number the unverified ones,
// so only the others are called real.
std::string_view degradedFindingsClause(const Report& r) {
  // any_of adds at most one per finding, however many of its evidence entries match, so the count
  // can be compared with total. With one of three findings unverified the result speaks of the
  // other findings; with three of three it says that none could be verified.
  size_t unverified = 0, total = r.Findings ? r.Findings->size() : 0;
  if (r.Findings)
    for (const auto& f : *r.Findings)
      unverified += std::any_of(f.Evidence.begin(), f.Evidence.end(), [](const Evidence& e) {
        return e.Label == "Verification" && e.Value.starts_with("unverified");
      });
  // Each returned clause ends in its own "but" or "and", since the caller appends the rest of the
  // sentence directly.
  if (unverified == 0) return "the findings below are real but";
  if (unverified == total) return "no finding below could be verified, and";
  return "the other findings below are real but";
}

// The two source sections vanish when empty, while the repo facts, docs and changed files keep
// their headings in every verbose report.
void renderVerbose(Writer& w, const Report& r) {
  if (!r.Sources.empty()) {
    w.heading("## Sources");
    for (const auto& s : r.Sources) w.item(renderSourceCatalogEntry(s));
    w.blank();
  }
  if (!r.SourceRefs.empty()) {
    w.heading("## Context Sources");
    for (const auto& ref : r.SourceRefs) w.item(renderSourceRef(ref));
    w.blank();
  }
  w.heading("## Repo Facts");
  w.item("Tracked/source files scanned: `" + std::to_string(r.TrackedFileCount) + "`");
  w.item("Test files: `" + std::to_string(r.TestFileCount) + "`");
  w.item("Context snippets: `" + std::to_string(r.ContextSnippets) + "`");
  // The separator closes one code span and opens the next, so the outer backticks complete the
  // first and last names and each model gets its own span.
  if (!r.ReviewModels.empty()) w.item("AI models: `" + Join(r.ReviewModels, "`, `") + "`");
  if (std::string transport = TrimSpace(r.ReviewTransport); !transport.empty())
    w.item("AI transport: " + transport);
  if (std::string coverage = r.Coverage.Statement(); !coverage.empty()) w.item("Coverage: " + coverage);
  for (const auto& e : r.Evidence) w.item("Evidence: " + EvidenceSummaryLine(e));
  if (r.DependencyFiles.empty())
    w.item("Dependency manifests: none detected");
  else
    w.item("Dependency manifests: `" + Join(r.DependencyFiles, "`, `") + "`");
  w.blank();

  w.heading("## Docs");
  for (const auto& d : r.Docs) w.item("`" + d.Path + "`: " + (d.Present ? "present" : "missing"));
  w.blank();

  w.heading("## Changed Files");
  if (r.ChangedFiles.empty()) w.item("none detected");
  for (const auto& f : r.ChangedFiles) w.item("`" + f + "`");
  w.blank();
}

}  // namespace

std::string NothingToReviewMessage(const Report& report) {
  // This case comes first because an unknown base also leaves no changes to show, and saying only
  // that none were found would hide the cause.
  if (report.ReviewBaseUnknown)
    return "Nothing to review: git knows no revision `" + TrimSpace(report.ReviewBase) +
           "`, so there is no range `" + TrimSpace(report.ReviewRange) +
           "` to review. No code was inspected, so this is not a clean review.";
  std::string target = TrimSpace(report.ReviewTarget);
  if (target.empty()) target = "the working tree";
  return "Nothing to review: no changes found in " + target +
         ". No code was inspected, so this is not a clean review.";
}

bool aiFindingsLanded(const Report& report) { return report.Reviewer.find("ai") != std::string::npos; }

std::string renderCorroboration(const Finding& finding) {
  // At most one name per model leg, and there are two legs.
  if (finding.Corroboration.size() != 2) return "";
  return "Flagged by both reviewers independently — " + finding.Corroboration[0] + " and " +
         finding.Corroboration[1] + ".";
}

std::vector<std::string> renderMergedFindings(const Finding& finding) {
  std::vector<std::string> out;
  const std::string own_title = TrimSpace(finding.Title), own_next = TrimSpace(finding.Recommendation);
  // A folded duplicate is skipped when its title is blank, or when it has the finding's own title
  // and adds no different next step. The same title with another recommendation is still listed,
  // for example as “Close the file” (A) — do next: use a guard.
  for (const auto& m : finding.MergedFindings) {
    std::string title = TrimSpace(m.Title);
    if (title.empty()) continue;
    // Words that are the finding's own say nothing new: the agreement already names the reviewer.
    if (std::string next = TrimSpace(m.Recommendation);
        title == own_title && (next.empty() || next == own_next))
      continue;
    std::string line = "“" + title + "”";
    if (std::string reviewer = TrimSpace(m.Reviewer); !reviewer.empty()) line += " (" + reviewer + ")";
    if (std::string next = TrimSpace(m.Recommendation); !next.empty()) line += " — do next: " + next;
    out.push_back(std::move(line));
  }
  return out;
}

std::map<std::string, Source> sourceMap(const std::vector<Source>& sources) {
  std::map<std::string, Source> out;
  for (const auto& s : sources)
    if (std::string id = TrimSpace(s.ID); !id.empty()) out[id] = s;
  return out;
}

std::vector<std::string> renderFindingAttributions(const Finding& finding,
                                                   const std::map<std::string, Source>& sources) {
  // Resolved sources say where a citation came from; once there are any, publishers are not used.
  if (!finding.ResolvedSources.empty()) {
    std::vector<std::string> labels;
    // ResolvedSourceLabel may return an empty string; distinctTrimmed drops it along with repeated
    // labels.
    for (const auto& s : finding.ResolvedSources) labels.push_back(ResolvedSourceLabel(s));
    return distinctTrimmed(labels);
  }
  // This is a copy, so the finding stays as it is while names from the catalog are added after its
  // own publishers. A cited id that the catalog lacks adds nothing.
  std::vector<std::string> names = finding.SourcePublishers;
  for (const auto& id : finding.SourceIDs) {
    auto it = sources.find(TrimSpace(id));
    if (it != sources.end())
      names.push_back(firstNonEmpty({it->second.Publisher, it->second.Title, it->second.ID}));
  }
  return distinctTrimmed(names);
}

std::string renderSourceCatalogEntry(const Source& source) {
  const std::string id = TrimSpace(source.ID);
  std::string title = TrimSpace(source.Title);
  // Without a title the id stands in for it, so a source with only the id "s1" and no URL shows
  // "s1" twice, the second time in backticks.
  if (title.empty()) title = id;
  if (title.empty()) return "unknown source";
  if (std::string url = TrimSpace(source.URL); !url.empty()) return "[" + title + "](" + url + ")";
  if (!id.empty()) return title + " (`" + id + "`)";
  return title;
}

std::string renderSourceRef(const SourceRef& ref) {
  const std::string label = firstNonEmpty({ref.ID, ref.Kind, "context"});
  const std::string file = TrimSpace(ref.File);
  const std::string display = firstNonEmpty({ref.Title, file, label});
  // The first detail is a link if there is a URL, otherwise the file, and the title or label only
  // if there is no file. A ref with ID "r1", file "a.cc" and StartLine 7 therefore shows "r1" and
  // then "a.cc:7", leaving its title out.
  std::vector<std::string> details;
  if (std::string url = TrimSpace(ref.URL); !url.empty())
    details.push_back("[" + display + "](" + url + ")");
  else if (file.empty())
    details.push_back("`" + display + "`");
  else if (ref.StartLine <= 0)
    details.push_back("`" + file + "`");
  else
    details.push_back("`" + file + ":" + std::to_string(ref.StartLine) + "`");
  // "local" is treated as the ordinary origin and not spelled out.
  if (!ref.Source.empty() && ref.Source != "local") details.push_back("source=" + ref.Source);
  if (!ref.Publisher.empty()) details.push_back("publisher=" + ref.Publisher);
  return "`" + label + "` " + Join(details, " · ");
}

// Colour needs both the report's request and the theme, so a report meant for a file can turn it
// off whatever the terminal allows.
std::string RenderMarkdown(const Report& r) {
  Writer w(r.Color && termstyle::Enabled());

  if (!r.DegradedReasons.empty()) {
    // With model findings in the report the warning qualifies them through degradedFindingsClause;
    // without them it says that only the deterministic checks spoke.
    if (aiFindingsLanded(r))
      w.text(degradedWarning(
          r, "the AI review ran degraded",
          std::string(degradedFindingsClause(r)).append(" this review saw less than a healthy one would")));
    else
      w.text(degradedWarning(r, "AI review unavailable", "results are from deterministic checks only"));
  }
  if (auto warnings = EvidenceWarnings(r.Evidence); !warnings.empty())
    w.text("> Warning: review evidence unavailable — " + Join(warnings, "; ") +
           ". Findings are based on the change and the checkout only.\n\n");
  if (r.Coverage.Partial()) w.text("> Warning: partial coverage — " + r.Coverage.Statement() + "\n\n");

  w.heading("## Recommendations");
  // Returning here skips the findings and also the verbose sections, while the warnings above have
  // already been written.
  if (r.ReviewMode == "none") {
    w.item(NothingToReviewMessage(r));
    return w.finish();
  }
  if (std::string target = TrimSpace(r.ReviewTarget); r.ReviewMode == "repo" && !target.empty())
    w.text("\n_Reviewed " + target + "._\n\n");

  // An unset and an empty list lead to the same message below. The source map is built once here
  // and shared by all findings.
  if (r.Findings && !r.Findings->empty()) {
    const auto sources = sourceMap(r.Sources);
    int number = 0;
    for (const auto& f : *r.Findings) renderFinding(w, ++number, f, r, sources);
  } else {
    std::string message = TrimSpace(r.NoFindingsMessage);
    w.item(message.empty() ? noFindingsMessage(r.ReviewMode, r.Coverage) : message);
  }
  w.blank();

  if (r.Verbose) renderVerbose(w, r);
  return w.finish();
}

}  // namespace vorn::codereview
