#include "codereview/verify/anchors.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "codereview/policy/options.h"
#include "codereview/scan/changes.h"
#include "codereview/scan/diff_split.h"
#include "platform/process.h"
#include "platform/run_streams.h"

namespace vorn::codereview {

using base::ToLower;
using base::TrimSpace;

namespace {

constexpr size_t kMaxAnchorLineBytes = 64 * 1024;
constexpr size_t kFirstAnchorRead = 64 * 1024;
constexpr size_t kMaxDiffWorkers = 8;
// Bytes of paths on one git command line.
constexpr size_t kMaxPathspecBytes = 128 * 1024;

// The lines of one file as far as they have been read. A file is read only as far as the
// lines asked for need: the limit doubles until they are complete or the file ends.
struct fileLines {
  std::vector<std::string> lines;
  size_t limit = 0;
  bool done = false;  // the end, a line too long, or a file that cannot be read
};

// Appends the complete lines of data; at the end of the file the rest counts as a last line.
void scanLines(std::string_view data, bool at_end, fileLines& out) {
  out.lines.clear();
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos && !at_end) {
      if (data.size() - start > kMaxAnchorLineBytes) out.done = true;
      return;
    }
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    std::string_view line = data.substr(start, end - start);
    if (line.size() > kMaxAnchorLineBytes) {
      out.done = true;
      return;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.lines.emplace_back(line);
    start = end + 1;
  }
}

// Reads more of the file until it holds `line` lines or has no more.
void readUpTo(std::string_view root, std::string_view file, int line, fileLines& f) {
  while (!f.done && f.lines.size() < static_cast<size_t>(line)) {
    f.limit = f.limit == 0 ? kFirstAnchorRead : f.limit * 2;
    auto data = base::files::ReadFileWithin(std::string(root), file, f.limit);
    if (!data) {
      f.lines.clear();
      f.done = true;
      return;
    }
    const bool at_end = data->size() < f.limit;
    scanLines(*data, at_end, f);
    if (at_end) f.done = true;
  }
}

std::optional<std::string> lineOf(std::string_view root, std::string_view file, int line, fileLines& f) {
  if (file.find("..") != std::string_view::npos || line <= 0) return std::nullopt;
  readUpTo(root, file, line, f);
  if (f.lines.size() < static_cast<size_t>(line)) return std::nullopt;
  return TrimSpace(f.lines[static_cast<size_t>(line) - 1]);
}

// The diff an anchor of this file is checked against.
std::string reviewedDiff(const Context& ctx, std::string_view root, std::string_view range,
                         std::string_view file) {
  if (!base::IsBlank(range)) return rangeFileDiff(ctx, root, range, file);
  std::string diff = fileDiff(ctx, root, file);
  if (base::IsBlank(diff)) diff = committedFileDiff(ctx, root, file);
  return diff;
}

// git diff of model-written paths: pathspec magic off.
// With a cut, each file's part is read only up to maxReviewedDiffReadBytes.
std::string gitDiffText(const Context& ctx, std::string_view root, std::vector<std::string> args,
                        bool trimmed, bool only_success, bool cut = false) {
  args.insert(args.begin(), "--literal-pathspecs");
  GitCommand cmd = gitCommand(ctx, root, std::move(args));
  cmd.options.merge_stderr = true;
  DiffPartCut parts(maxReviewedDiffReadBytes);
  platform::RunStreams streams;
  if (cut) streams.out_sink = [&parts](std::string_view chunk) { parts.Feed(chunk); };
  auto res = platform::Run(cmd.argv, cmd.options, streams);
  if (!res || (only_success && !res->ok())) return "";
  if (cut) res->out = parts.Take();
  return trimmed ? TrimSpace(res->out) : res->out;
}

// A path git matches as itself and as the folder of paths below it, nothing else.
bool plainPath(std::string_view p) {
  if (p.empty() || p.starts_with('/') || p.ends_with('/')) return false;
  for (const std::string& seg : base::Split(p, "/"))
    if (seg.empty() || seg == "." || seg == "..") return false;
  return true;
}

const std::vector<std::string> kUnstagedArgs = {"diff", "--no-ext-diff"};
const std::vector<std::string> kStagedArgs = {"diff", "--cached", "--no-ext-diff"};

// One git diff of this side without rename detection, over every change or only over `paths`,
// each file's part read up to maxReviewedDiffReadBytes; nullopt when git fails or says anything
// on stderr.
std::optional<std::string> batchDiffText(const Context& ctx, std::string_view root,
                                         const std::vector<std::string>& args,
                                         const std::vector<std::string>* paths) {
  std::vector<std::string> argv = {"--literal-pathspecs"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--no-renames");
  if (paths) {
    argv.push_back("--");
    argv.insert(argv.end(), paths->begin(), paths->end());
  }
  GitCommand cmd = gitCommand(ctx, root, std::move(argv));
  DiffPartCut parts(maxReviewedDiffReadBytes);
  platform::RunStreams streams{.out_sink = [&parts](std::string_view chunk) { parts.Feed(chunk); }};
  auto res = platform::Run(cmd.argv, cmd.options, streams);
  if (!res || !res->ok() || !res->err.empty()) return std::nullopt;
  return parts.Take();
}

// Each file's trimmed diff of one side (`args` before "--" and the file), as a git call of its
// own gives it. A diff of one path cannot pair it with another, so without rename detection
// the parts of a call over many paths are the same; a path that other changed paths lie below,
// or that git would not take as a plain path, still gets its own call. `whole` gives the
// side's diff over every change when `every_change`.
std::vector<std::string> sideDiffs(const Context& ctx, std::string_view root,
                                   const std::vector<std::string>& args,
                                   const std::vector<std::string>& files, bool every_change,
                                   const std::function<std::optional<std::string>()>& whole) {
  std::vector<std::string> out(files.size());
  std::vector<bool> done(files.size(), false);
  auto take = [&](const std::vector<size_t>& idx, const std::optional<std::string>& text) {
    if (!text) return;
    std::set<std::string, std::less<>> asked;
    for (size_t i : idx) asked.insert(files[i]);
    auto parts = splitDiffByPath(*text, asked);
    if (!parts) return;
    for (size_t i : idx) {
      if (parts->below.contains(files[i])) continue;
      if (auto it = parts->parts.find(files[i]); it != parts->parts.end()) out[i] = TrimSpace(it->second);
      done[i] = true;
    }
  };
  std::vector<size_t> plain;
  for (size_t i = 0; i < files.size(); i++)
    if (plainPath(files[i])) plain.push_back(i);
  if (every_change) {
    if (!plain.empty()) take(plain, whole());
  } else {
    for (size_t from = 0; from < plain.size();) {
      std::vector<size_t> idx;
      std::vector<std::string> paths;
      for (size_t bytes = 0; from < plain.size() && (idx.empty() || bytes < kMaxPathspecBytes); from++) {
        bytes += files[plain[from]].size() + 1;
        idx.push_back(plain[from]);
        paths.push_back(files[plain[from]]);
      }
      take(idx, batchDiffText(ctx, root, args, &paths));
    }
  }
  for (size_t i = 0; i < files.size(); i++) {
    if (done[i]) continue;
    if (ctx.stop.stop_requested()) break;
    std::vector<std::string> one = args;
    one.insert(one.end(), {"--", files[i]});
    out[i] = gitDiffText(ctx, root, std::move(one), true, true, true);
  }
  return out;
}

// fileDiff of each file: the unstaged side, a line feed, the staged side, either left out when
// empty. The staged side is worked out beside the other.
std::vector<std::string> workingTreeFileDiffs(
    const Context& ctx, std::string_view root, const std::vector<std::string>& files, bool every_change,
    const std::function<std::optional<std::string>()>& unstaged_whole,
    const std::function<std::optional<std::string>()>& staged_whole) {
  auto staging = std::async(std::launch::async, [&] {
    return sideDiffs(ctx, root, kStagedArgs, files, every_change, staged_whole);
  });
  std::vector<std::string> out = sideDiffs(ctx, root, kUnstagedArgs, files, every_change, unstaged_whole);
  std::vector<std::string> staged = staging.get();
  for (size_t i = 0; i < files.size(); i++) {
    if (staged[i].empty()) continue;
    if (!out[i].empty()) out[i] += "\n";
    out[i] += staged[i];
  }
  return out;
}

struct anchorCandidate {
  FindingAnchor anchor;
  bool changed = false;
  bool quoted_only = false;  // related only by the finding quoting it: stands inside the hunks alone
};

// One pass over a review's findings: file lines and diffs are read once per file.
class anchorChecker {
 public:
  anchorChecker(const Context& ctx, const ReviewContext& review)
      : ctx_(ctx),
        root_(TrimSpace(review.Brief.RepoRoot)),
        range_(review.Brief.Static.ReviewRange),
        changed_(changedFileSet(review.Brief.Static.ChangedFiles)) {}

  // The anchors that can be read and relate to the finding, in the model's order.
  std::vector<anchorCandidate> candidates(const Finding& finding) {
    std::vector<anchorCandidate> out;
    if (finding.Anchors.empty() || root_.empty()) return out;
    std::set<std::string, std::less<>> seen;
    for (const FindingAnchor& a : finding.Anchors) {
      std::string file = normalizeAnchorFile(a.File);
      if (file.empty() || a.Line <= 0) continue;
      if (!seen.insert(file + ":" + std::to_string(a.Line)).second) continue;
      auto text = lineOf(root_, file, a.Line, lines_[file]);
      if (!text) continue;
      const bool related = anchorRelevantToFinding(file, a.Line, *text, finding);
      if (!related && !findingQuotesLine(finding, *text)) continue;
      const bool changed = changed_.contains(file);
      out.push_back({{std::move(file), a.Line}, changed, !related});
    }
    return out;
  }

  // Fetches the diffs of these files a few at a time.
  void prefetchDiffs(const std::vector<std::string>& files) {
    std::vector<std::string> missing;
    for (const auto& f : files)
      if (!diffs_.contains(f)) missing.push_back(f);
    if (missing.size() < 2) return;
    std::vector<std::string> got(missing.size());
    std::atomic<size_t> next{0};
    const size_t workers =
        std::min({missing.size(), kMaxDiffWorkers, std::max<size_t>(2, platform::UsableCPUs())});
    {
      std::vector<std::jthread> pool;
      for (size_t w = 0; w < workers; w++)
        pool.emplace_back([&] {
          for (size_t i = next++; i < missing.size(); i = next++)
            got[i] = reviewedDiff(ctx_, root_, range_, missing[i]);
        });
    }
    for (size_t i = 0; i < missing.size(); i++) diffs_.emplace(missing[i], std::move(got[i]));
  }

  std::vector<FindingAnchor> choose(const std::vector<anchorCandidate>& candidates) {
    std::vector<FindingAnchor> buckets[3];
    for (const auto& c : candidates) {
      const bool hunk = inHunk(c.anchor.File, c.anchor.Line);
      if (c.quoted_only && !hunk) continue;
      int b = hunk ? 0 : c.changed ? 1 : 2;
      buckets[b].push_back(c.anchor);
    }
    for (auto& b : buckets)
      if (!b.empty()) return sortedAnchors(std::move(b));
    return {};
  }

 private:
  bool inHunk(const std::string& file, int line) {
    auto it = diffs_.find(file);
    if (it == diffs_.end()) it = diffs_.emplace(file, reviewedDiff(ctx_, root_, range_, file)).first;
    return !base::IsBlank(it->second) && diffContainsNewLine(it->second, line);
  }

  const Context& ctx_;
  std::string root_;
  std::string range_;
  std::set<std::string, std::less<>> changed_;
  std::map<std::string, fileLines, std::less<>> lines_;
  std::map<std::string, std::string, std::less<>> diffs_;
};

}  // namespace

std::set<std::string, std::less<>> changedFileSet(const std::vector<std::string>& changed_files) {
  auto files = normalizedChangedFiles(changed_files);
  return {files.begin(), files.end()};
}

std::string normalizeAnchorFile(std::string_view file) {
  std::string f = TrimSpace(file);
  f = base::TrimPrefix(f, "./");
  f = base::TrimPrefix(f, "/");
  if (f.empty()) return "";
  f = base::path::Clean(f);
  // "//etc/passwd" is still absolute here; an anchor is always inside the repository.
  if (f == "." || f.starts_with("/")) return "";
  return f;
}

std::optional<std::string> anchorLineText(std::string_view repo_root, std::string_view file, int line) {
  fileLines f;
  return lineOf(repo_root, file, line, f);
}

bool sharesUsefulToken(std::string_view haystack, std::string_view text) {
  auto kept = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == ':' ||
           c == '_';
  };
  constexpr std::string_view kEdge = "`\"'()[]{}.,;:";
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !kept(text[i])) i++;
    size_t start = i;
    while (i < text.size() && kept(text[i])) i++;
    std::string piece = base::TrimRight(base::TrimLeft(text.substr(start, i - start), kEdge), kEdge);
    if (piece.size() >= 5 && haystack.find(piece) != std::string_view::npos) return true;
  }
  return false;
}

bool anchorRelevantToFinding(std::string_view file, int line, std::string_view line_text,
                             const Finding& finding) {
  std::string evidence = ToLower(evidenceText(finding.Evidence));
  if (base::IsBlank(evidence))
    evidence = ToLower(finding.Title + "\n" + finding.Summary + "\n" + finding.Recommendation);
  const std::string path = ToLower(file);
  if (evidence.find(path) != std::string::npos) return true;
  if (evidence.find(path + ":" + std::to_string(line)) != std::string::npos) return true;
  if (evidence.find(ToLower(base::path::Base(file))) != std::string::npos) return true;
  return sharesUsefulToken(evidence, ToLower(line_text));
}

bool findingQuotesLine(const Finding& finding, std::string_view line_text) {
  const std::string text = TrimSpace(line_text);
  if (text.size() < kMinQuotedLineBytes) return false;
  if (std::none_of(text.begin(), text.end(),
                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
    return false;
  return evidenceText(finding.Evidence).find(text) != std::string::npos ||
         finding.Summary.find(text) != std::string::npos;
}

std::vector<FindingAnchor> sortedAnchors(std::vector<FindingAnchor> anchors) {
  std::stable_sort(anchors.begin(), anchors.end(), [](const FindingAnchor& a, const FindingAnchor& b) {
    if (a.File != b.File) return a.File < b.File;
    return a.Line < b.Line;
  });
  return anchors;
}

std::vector<FindingAnchor> validatedAnchorsForFinding(const Context& ctx, const ReviewContext& review,
                                                      const Finding& finding) {
  anchorChecker check(ctx, review);
  return check.choose(check.candidates(finding));
}

std::vector<Finding> validateFindingAnchors(const Context& ctx, std::vector<Finding> findings,
                                            const ReviewContext& review) {
  anchorChecker check(ctx, review);
  std::vector<std::vector<anchorCandidate>> found;
  std::vector<std::string> files;
  std::set<std::string, std::less<>> listed;
  for (const Finding& f : findings) {
    found.push_back(check.candidates(f));
    for (const auto& c : found.back())
      if (listed.insert(c.anchor.File).second) files.push_back(c.anchor.File);
  }
  check.prefetchDiffs(files);
  for (size_t i = 0; i < findings.size(); i++) findings[i].Anchors = check.choose(found[i]);
  return findings;
}

std::optional<int> linesPastEnd(std::string_view repo_root, std::string_view file, int line) {
  if (line <= 0 || file.empty() || file.find("..") != std::string_view::npos) return std::nullopt;
  // Only for a finding whose line did not hold; a file too large to count says nothing.
  constexpr size_t kCountLimit = 16u << 20;
  auto data = base::files::ReadFileWithin(std::string(repo_root), file, kCountLimit);
  if (!data || data->size() >= kCountLimit) return std::nullopt;
  size_t lines = static_cast<size_t>(std::count(data->begin(), data->end(), '\n'));
  if (!data->empty() && data->back() != '\n') lines++;
  if (lines >= static_cast<size_t>(line)) return std::nullopt;
  return static_cast<int>(lines);
}

std::vector<Finding> keepValidatedLocations(std::vector<Finding> findings, const ReviewContext& review) {
  const auto changed = changedFileSet(review.Brief.Static.ChangedFiles);
  const std::string root = TrimSpace(review.Brief.RepoRoot);
  for (Finding& f : findings) {
    if (base::IsBlank(f.File)) continue;
    const std::string file = normalizeAnchorFile(f.File);
    if (std::any_of(f.Anchors.begin(), f.Anchors.end(),
                    [&](const FindingAnchor& a) { return a.File == file && a.Line == f.Line; }))
      continue;
    // A line the file does not have is said, not silently turned into the whole file.
    if (auto lines = root.empty() ? std::nullopt : linesPastEnd(root, file, f.Line))
      f.Evidence.push_back({"Location", fmt::format("line {} is past the end of `{}`, which has {} line(s)",
                                                    f.Line, file, *lines)});
    f.File = changed.contains(file) ? file : "";
    f.Line = 0;
  }
  return findings;
}

std::string rangeFileDiff(const Context& ctx, std::string_view repo_root, std::string_view range,
                          std::string_view file) {
  std::string r(range);
  if (base::TrimSpace(r).starts_with("-")) return "";
  return gitDiffText(ctx, repo_root, {"diff", "--no-ext-diff", r, "--", std::string(file)}, true, true);
}

std::string fileDiff(const Context& ctx, std::string_view repo_root, std::string_view file) {
  std::vector<std::string> parts;
  for (bool cached : {false, true}) {
    std::vector<std::string> args = {"diff"};
    if (cached) args.push_back("--cached");
    args.insert(args.end(), {"--no-ext-diff", "--", std::string(file)});
    if (std::string d = gitDiffText(ctx, repo_root, std::move(args), true, true); !d.empty())
      parts.push_back(std::move(d));
  }
  return base::Join(parts, "\n");
}

std::string committedFileDiff(const Context& ctx, std::string_view repo_root, std::string_view file) {
  return gitDiffText(ctx, repo_root, {"diff", "--no-ext-diff", "HEAD^", "HEAD", "--", std::string(file)},
                     false, false);
}

std::vector<std::string> reviewedFileDiffs(const Context& ctx, std::string_view repo_root,
                                           std::string_view range, const std::vector<std::string>& files,
                                           bool every_change) {
  if (files.empty()) return {};
  if (!base::IsBlank(range)) {
    std::string r(range);
    if (base::TrimSpace(r).starts_with("-")) return std::vector<std::string>(files.size());
    const std::vector<std::string> args = {"diff", "--no-ext-diff", r};
    return sideDiffs(ctx, repo_root, args, files, every_change,
                     [&] { return batchDiffText(ctx, repo_root, args, nullptr); });
  }
  return workingTreeFileDiffs(
      ctx, repo_root, files, every_change,
      [&] { return batchDiffText(ctx, repo_root, kUnstagedArgs, nullptr); },
      [&] { return batchDiffText(ctx, repo_root, kStagedArgs, nullptr); });
}

WorkingTreeDiff::WorkingTreeDiff(const Context& ctx, std::string repo_root)
    : ctx_(ctx),
      root_(std::move(repo_root)),
      unstaged_(std::async(std::launch::async,
                           [this] { return batchDiffText(ctx_, root_, kUnstagedArgs, nullptr); })),
      staged_(std::async(std::launch::async,
                         [this] { return batchDiffText(ctx_, root_, kStagedArgs, nullptr); })) {}

std::vector<std::string> WorkingTreeDiff::FileDiffs(const std::vector<std::string>& files) {
  if (files.empty()) return {};
  return workingTreeFileDiffs(
      ctx_, root_, files, true, [this] { return unstaged_.get(); }, [this] { return staged_.get(); });
}

namespace {

// Reads the output of `git diff --raw -z -p --no-renames`: the raw records (":<modes> <ids>
// <status>", NUL, the path, NUL), an empty field, then the patch, which goes to `patch`. Calls
// `listed` once the records are read, with whether both an added and a deleted file are among
// them.
class rawThenPatch {
 public:
  rawThenPatch(DiffPartCut& patch, std::function<void(bool)> listed)
      : patch_(patch), listed_(std::move(listed)) {}
  void Feed(std::string_view chunk) {
    if (done_) return patch_.Feed(chunk);
    raw_.append(chunk);
    while (!done_) {
      const size_t nul = raw_.find('\0', at_);
      if (nul == std::string::npos) return;
      std::string_view field(raw_.data() + at_, nul - at_);
      at_ = nul + 1;
      if (want_path_) {
        names_.emplace_back(field);
        want_path_ = false;
      } else if (field.starts_with(':')) {
        const char status = field.empty() ? 0 : field.back();
        added_ = added_ || status == 'A';
        deleted_ = deleted_ || status == 'D';
        want_path_ = true;
      } else {
        // The empty field before the patch, or a first field that is no record.
        ok_ = field.empty();
        finish();
        if (ok_) patch_.Feed(std::string_view(raw_).substr(at_));
      }
    }
  }
  // At the end of the output: false when it was not read as raw records then a patch.
  bool End() {
    if (!done_) {
      ok_ = at_ == raw_.size() && !want_path_;
      finish();
    }
    return ok_;
  }
  std::vector<std::string> names_;

 private:
  void finish() {
    done_ = true;
    listed_(added_ && deleted_);
  }
  DiffPartCut& patch_;
  std::function<void(bool)> listed_;
  std::string raw_;
  size_t at_ = 0;
  bool want_path_ = false, added_ = false, deleted_ = false, done_ = false, ok_ = false;
};

const std::vector<std::string> kRangeArgs = {"diff", "--no-ext-diff"};

RangeDiff::listing listRange(const Context& ctx, const std::string& root, const std::string& range) {
  RangeDiff::listing out;
  if (base::IsBlank(root) || range.empty() || range.starts_with("-")) return out;
  std::vector<std::string> args = {"--literal-pathspecs"};
  args.insert(args.end(), kRangeArgs.begin(), kRangeArgs.end());
  args.insert(args.end(), {range, "--no-renames", "--raw", "-z", "-p"});
  GitCommand cmd = gitCommand(ctx, root, std::move(args));
  DiffPartCut parts(maxReviewedDiffReadBytes);
  // Files git may pair as renames are listed as `git diff --name-only` lists them, by a call of
  // its own beside the rest of the patch.
  std::future<std::vector<std::string>> renamed;
  rawThenPatch reader(parts, [&](bool may_rename) {
    if (may_rename)
      renamed = std::async(std::launch::async,
                           [&ctx, &root, &range] { return rangeChangedFiles(ctx, root, range); });
  });
  platform::RunStreams streams{.out_sink = [&reader](std::string_view chunk) { reader.Feed(chunk); }};
  auto res = platform::Run(cmd.argv, cmd.options, streams);
  const bool read = reader.End();
  if (renamed.valid()) {
    out.names = renamed.get();
  } else if (res && res->ok() && read) {
    out.names = std::move(reader.names_);
    std::sort(out.names.begin(), out.names.end());
  } else if (res && res->ok()) {
    out.names = rangeChangedFiles(ctx, root, range);  // output of a shape not read here
  }
  if (res && res->ok() && res->err.empty() && read) out.patch = parts.Take();
  return out;
}

}  // namespace

RangeDiff::RangeDiff(const Context& ctx, std::string repo_root, std::string range)
    : ctx_(ctx),
      root_(std::move(repo_root)),
      range_(base::TrimSpace(range)),
      run_(std::async(std::launch::async, [this] { return listRange(ctx_, root_, range_); }).share()) {}

const std::vector<std::string>& RangeDiff::Files() { return run_.get().names; }

std::vector<std::string> RangeDiff::FileDiffs(const std::vector<std::string>& files) {
  if (files.empty()) return {};
  if (range_.starts_with("-")) return std::vector<std::string>(files.size());
  std::vector<std::string> args = kRangeArgs;
  args.push_back(range_);
  return sideDiffs(ctx_, root_, args, files, true, [this] { return run_.get().patch; });
}

bool diffContainsNewLine(std::string_view diff, int line) {
  int current = 0;
  for (const std::string& piece : base::Split(diff, "\n")) {
    if (piece.starts_with("@@")) {
      current = parseNewHunkStart(piece);
      continue;
    }
    // A second file's header ends the hunks before it; every line of a hunk has its sign or
    // a blank in front, so an empty piece (the final newline) is no line of it.
    if (piece.starts_with("diff --git ")) current = 0;
    if (current <= 0 || piece.empty() || piece.starts_with("\\ No newline")) continue;
    if (piece.starts_with("-")) continue;
    if (current == line) return true;
    current++;
  }
  return false;
}

int parseNewHunkStart(std::string_view header) {
  size_t at = header.find(" +");
  if (at == std::string_view::npos) return 0;
  std::string_view rest = header.substr(at + 2);
  rest = rest.substr(0, rest.find(' '));
  if (rest.starts_with('+')) rest.remove_prefix(1);
  rest = rest.substr(0, rest.find(','));
  int n = 0;
  for (size_t i = 0; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && n < 100000000; i++)
    n = n * 10 + (rest[i] - '0');
  return n;
}

bool anchorMapsToReviewedHunk(const Context& ctx, std::string_view repo_root, std::string_view ref_range,
                              std::string_view file, int line) {
  const std::string path = normalizeAnchorFile(file);
  if (base::IsBlank(repo_root) || path.empty() || line <= 0) return false;
  if (path == ".." || path.starts_with("../")) return false;
  const std::string root = TrimSpace(repo_root);
  std::string diff = reviewedDiff(ctx, root, ref_range, path);
  return !base::IsBlank(diff) && diffContainsNewLine(diff, line);
}

bool AnchorMapsToChangedHunk(const Context& ctx, std::string_view repo_root, std::string_view file,
                             int line) {
  return anchorMapsToReviewedHunk(ctx, repo_root, "", file, line);
}

}  // namespace vorn::codereview
