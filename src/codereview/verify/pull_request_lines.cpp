#include "codereview/verify/pull_request_lines.h"

#include "base/strings.h"
#include "codereview/scan/diff_split.h"
#include "codereview/verify/anchors.h"
#include "platform/run_streams.h"

namespace vorn::codereview {

namespace {

// Enough of a line for any header git writes: a name is at most a path's length.
constexpr size_t kKeptLineBytes = 8192;

// "a/x", "b/x" or a C-quoted one of them, with the tab git puts after a name holding a blank.
std::optional<std::string> headerName(std::string_view text) {
  if (text.ends_with('\t')) text.remove_suffix(1);
  std::string name(text);
  if (text.starts_with('"')) {
    auto unquoted = unquoteGitName(text);
    if (!unquoted) return std::nullopt;
    name = std::move(*unquoted);
  }
  if (name == "/dev/null") return name;
  if (!name.starts_with("a/") && !name.starts_with("b/")) return std::nullopt;
  return name.substr(2);
}

// "@@ -a[,b] +n[,d] @@": a side without a count has one line.
std::optional<diffHunk> hunkHeader(std::string_view header) {
  auto side = [&](char sign, int& first, int& count) {
    const size_t at = header.find(std::string(" ") + sign);
    if (at == std::string_view::npos) return false;
    std::string_view rest = header.substr(at + 2);
    rest = rest.substr(0, rest.find(' '));
    const size_t comma = rest.find(',');
    auto start = base::ParseInt(rest.substr(0, comma));
    auto n =
        comma == std::string_view::npos ? std::optional<int64_t>(1) : base::ParseInt(rest.substr(comma + 1));
    if (!start || !n || *start < 0 || *n < 0 || *start > 100000000 || *n > 100000000) return false;
    first = static_cast<int>(*start);
    count = static_cast<int>(*n);
    return true;
  };
  diffHunk h;
  if (!side('-', h.old_first, h.old_count) || !side('+', h.new_first, h.new_count)) return std::nullopt;
  return h;
}

// One git diff of the repository read for its hunks; none when git fails.
std::optional<std::map<std::string, fileHunks, std::less<>>> readHunks(const Context& ctx,
                                                                       std::string_view root,
                                                                       std::vector<std::string> args) {
  GitCommand cmd = gitCommand(ctx, root, std::move(args));
  diffHunkReader reader;
  platform::RunStreams streams{.out_sink = [&reader](std::string_view chunk) { reader.Feed(chunk); }};
  auto res = platform::Run(cmd.argv, cmd.options, streams);
  if (!res || !res->ok()) return std::nullopt;
  reader.Feed("\n");
  return reader.Take();
}

// The hunks as GitHub shows a pull request: three lines of context, hunks kept apart, renames
// paired, whatever the user's diff settings say.
std::vector<std::string> pullRequestDiffArgs(std::string revisions) {
  return {"diff",
          "--no-ext-diff",
          "--no-textconv",
          "-M",
          "-U3",
          "--inter-hunk-context=0",
          "--src-prefix=a/",
          "--dst-prefix=b/",
          "--diff-algorithm=myers",
          std::move(revisions)};
}

}  // namespace

void diffHunkReader::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    const std::string_view part = chunk.substr(0, nl);
    if (!cut_) {
      const size_t room = kKeptLineBytes - head_.size();
      head_.append(part.substr(0, room));
      cut_ = part.size() > room;
    }
    if (nl == std::string_view::npos) return;
    line(head_);
    head_.clear();
    cut_ = false;
    chunk.remove_prefix(nl + 1);
  }
}

void diffHunkReader::line(std::string_view text) {
  if (old_left_ > 0 || new_left_ > 0) {
    // A hunk's lines, counted off by its header, so no line of code reads as a header.
    // An empty line is a blank context line where diff.suppressBlankEmpty is set.
    if (text.empty() || text.starts_with(' ')) {
      old_left_--;
      new_left_--;
      return;
    }
    if (text.starts_with('-')) {
      old_left_--;
      return;
    }
    if (text.starts_with('+')) {
      new_left_--;
      return;
    }
    if (text.starts_with('\\')) return;
    old_left_ = new_left_ = 0;  // a diff that does not add up: its hunk ends here
  }
  if (text.starts_with("diff --git ")) {
    current_ = nullptr;
    old_name_.clear();
  } else if (text.starts_with("--- ")) {
    old_name_ = headerName(text.substr(4)).value_or("");
  } else if (text.starts_with("+++ ")) {
    auto name = headerName(text.substr(4));
    current_ = nullptr;
    if (!name) return;
    const bool deleted = *name == "/dev/null";
    const std::string key = deleted ? old_name_ : *name;
    if (key.empty() || key == "/dev/null") return;
    current_ = &files_[key];
    current_->deleted = deleted;
  } else if (text.starts_with("@@ ") && current_) {
    auto h = hunkHeader(text);
    if (!h) {
      current_ = nullptr;
      return;
    }
    current_->hunks.push_back(*h);
    old_left_ = h->old_count;
    new_left_ = h->new_count;
  }
}

std::map<std::string, fileHunks, std::less<>> diffHunkReader::Take() {
  current_ = nullptr;
  return std::move(files_);
}

std::optional<int> oldLineOf(const std::vector<diffHunk>& hunks, int line) {
  int shift = 0;
  for (const diffHunk& h : hunks) {
    // A side of no lines names the line before where it stands.
    const int first = h.new_count == 0 ? h.new_first + 1 : h.new_first;
    if (line < first) break;
    if (line < first + h.new_count) return std::nullopt;
    shift += h.old_count - h.new_count;
  }
  return line + shift;
}

PullRequestLines PullRequestLines::Read(const Context& ctx, std::string_view repo_root,
                                        const pullRequestDiffSource& source) {
  PullRequestLines out;
  const std::string root = base::TrimSpace(repo_root);
  if (root.empty()) return out;
  if (const std::string range = base::TrimSpace(source.range); !range.empty()) {
    if (range.starts_with("-")) return out;
    out.pull_request_ = readHunks(ctx, root, pullRequestDiffArgs(range)).value_or(out.pull_request_);
    return out;
  }
  // The three dots diff from the merge base, so a merge of the base branch brings nothing.
  std::optional<std::map<std::string, fileHunks, std::less<>>> found;
  for (const std::string& base : source.bases) {
    if (base.empty() || base.starts_with("-")) continue;
    if ((found = readHunks(ctx, root, pullRequestDiffArgs(base + "...HEAD")))) break;
  }
  if (!found) return out;
  auto since_head = readHunks(ctx, root,
                              {"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "-U0",
                               "--src-prefix=a/", "--dst-prefix=b/", "HEAD"});
  if (!since_head) return out;
  out.pull_request_ = std::move(*found);
  out.since_head_ = std::move(*since_head);
  return out;
}

std::optional<int> PullRequestLines::CommentLine(std::string_view file, int line) const {
  const std::string path = normalizeAnchorFile(file);
  if (path.empty() || line <= 0 || path == ".." || path.starts_with("../")) return std::nullopt;
  int at_head = line;
  if (since_head_) {
    if (auto it = since_head_->find(path); it != since_head_->end()) {
      if (it->second.deleted) return std::nullopt;
      auto moved = oldLineOf(it->second.hunks, line);
      if (!moved) return std::nullopt;
      at_head = *moved;
    }
  }
  auto it = pull_request_.find(path);
  if (it == pull_request_.end() || it->second.deleted) return std::nullopt;
  for (const diffHunk& h : it->second.hunks)
    if (at_head >= h.new_first && at_head < h.new_first + h.new_count) return at_head;
  return std::nullopt;
}

}  // namespace vorn::codereview
