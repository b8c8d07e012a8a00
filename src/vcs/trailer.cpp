#include <re2/re2.h>
#include <sys/random.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "buildconfig/config.h"
#include "vcs/revision.h"

namespace vorn::vcs {
namespace {

constexpr std::string_view kCutLine = "------------------------ >8 ------------------------";

bool IsGitSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsBlankLine(std::string_view l) {
  for (char c : l)
    if (!IsGitSpace(c)) return false;
  return true;
}

// Git's scissors line: the comment string, a blank and the cut line, ended by a newline.
// The comment string is whatever core.commentChar is, so any short non-blank prefix counts.
std::optional<std::string> ScissorsComment(std::string_view line) {
  if (line.size() < kCutLine.size() + 2 || !line.ends_with(kCutLine)) return std::nullopt;
  std::string_view head = line.substr(0, line.size() - kCutLine.size());
  if (!head.ends_with(' ')) return std::nullopt;
  head.remove_suffix(1);
  if (head.empty() || head.size() > 4) return std::nullopt;
  for (char c : head)
    if (IsGitSpace(c)) return std::nullopt;
  return std::string(head);
}

struct MessageParts {
  std::string_view head;  // the part git keeps
  std::string_view tail;  // from the scissors line on (empty without one)
  std::string comment = "#";
};

MessageParts SplitAtScissors(std::string_view msg) {
  MessageParts parts;
  parts.head = msg;
  size_t pos = 0;
  while (pos < msg.size()) {
    size_t nl = msg.find('\n', pos);
    if (nl == std::string_view::npos) break;
    if (auto comment = ScissorsComment(msg.substr(pos, nl - pos))) {
      parts.head = msg.substr(0, pos);
      parts.tail = msg.substr(pos);
      parts.comment = *comment;
      break;
    }
    pos = nl + 1;
  }
  return parts;
}

// Position of the separator of a "Token: value" line as git reads trailers, else -1.
long FindSeparator(std::string_view line) {
  bool whitespace_found = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ':') return static_cast<long>(i);
    if (!whitespace_found && (std::isalnum(static_cast<unsigned char>(c)) || c == '-')) continue;
    if (i != 0 && (c == ' ' || c == '\t')) {
      whitespace_found = true;
      continue;
    }
    break;
  }
  return -1;
}

struct LineSpan {
  size_t start, end;  // end excludes the newline
};

// When the message's last paragraph (ignoring comment lines) is a trailer block as
// `git interpret-trailers` reads it, the offset just past that block's last line.
std::optional<size_t> TrailerBlockEnd(std::string_view body, std::string_view comment) {
  std::vector<LineSpan> lines;
  for (size_t pos = 0;;) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({pos, body.size()});
      break;
    }
    lines.push_back({pos, nl});
    pos = nl + 1;
  }
  auto text = [&](size_t i) { return body.substr(lines[i].start, lines[i].end - lines[i].start); };
  auto is_comment = [&](size_t i) { return text(i).starts_with(comment); };

  // The first paragraph is the title and never holds trailers.
  size_t first = 0;
  for (; first < lines.size(); ++first) {
    if (is_comment(first)) continue;
    if (IsBlankLine(text(first))) break;
  }
  if (first >= lines.size()) return std::nullopt;

  static constexpr std::string_view kGitPrefixes[] = {"Signed-off-by: ",
                                                      "(cherry picked from commit "};
  bool only_spaces = true, recognized = false;
  int trailers = 0, non_trailers = 0, continuations = 0;
  std::optional<size_t> last_line;
  for (size_t k = lines.size(); k-- > first;) {
    std::string_view l = text(k);
    if (is_comment(k)) {
      non_trailers += continuations;
      continuations = 0;
      continue;
    }
    if (IsBlankLine(l)) {
      if (only_spaces) continue;
      non_trailers += continuations;
      bool block = (recognized && trailers * 3 >= non_trailers) || (trailers > 0 && non_trailers == 0);
      if (!block) return std::nullopt;
      return lines[*last_line].end;
    }
    if (only_spaces) last_line = k;
    only_spaces = false;
    bool generated = false;
    for (auto p : kGitPrefixes) generated = generated || l.starts_with(p);
    if (generated) {
      ++trailers;
      continuations = 0;
      recognized = true;
      continue;
    }
    if (FindSeparator(l) >= 1 && !IsGitSpace(l[0])) {
      ++trailers;
      continuations = 0;
    } else if (IsGitSpace(l[0])) {
      ++continuations;
    } else {
      ++non_trailers;
      non_trailers += continuations;
      continuations = 0;
    }
  }
  return std::nullopt;
}

const RE2& TrailerPattern() {
  static const RE2 re("(?m)^" + RE2::QuoteMeta(revisionTrailerPrefix()) + R"((\S+)\s*$)");
  return re;
}

}  // namespace

// The kernel's random source directly: OpenSSL's generator costs more to set up than a git
// process, and this runs on every commit.
Result<std::string> GenerateRevisionID() {
  std::string bytes(16, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap("generate revision id", Err(base::files::ErrnoText(errno))));
    }
    got += static_cast<size_t>(n);
  }
  return base::crypto::Base64RawURL(bytes);
}

const std::string& revisionTrailerPrefix() {
  static const std::string prefix = std::string("VORN: ") + buildconfig::ReviewLinkBase + "/r/";
  return prefix;
}

std::string RevisionTrailerLine(std::string_view id) {
  std::string trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return {};
  return revisionTrailerPrefix() + trimmed;
}

bool isRevisionTrailerLine(std::string_view line) {
  return base::TrimSpace(line).starts_with(revisionTrailerPrefix());
}

std::string StampRevisionTrailer(std::string_view message, std::string_view id) {
  std::string trailer = RevisionTrailerLine(id);
  if (trailer.empty()) return std::string(message);
  MessageParts parts = SplitAtScissors(message);

  std::vector<std::string> kept;
  for (auto& line : base::Split(parts.head, "\n"))
    if (!isRevisionTrailerLine(line)) kept.push_back(std::move(line));
  std::string body = base::TrimRight(base::Join(kept, "\n"), "\n");

  std::string out;
  if (body.empty()) {
    out = trailer;
  } else if (auto end = TrailerBlockEnd(body, parts.comment)) {
    out = body.substr(0, *end) + "\n" + trailer + body.substr(*end);
  } else {
    out = body + "\n\n" + trailer;
  }
  if (!parts.tail.empty()) {
    out += "\n";
    out += parts.tail;
  }
  return out;
}

std::vector<std::string> ParseRevisionIDsFromMessage(std::string_view message) {
  std::vector<std::string> ids;
  re2::StringPiece input(message.data(), message.size());
  std::string captured;
  while (RE2::FindAndConsume(&input, TrailerPattern(), &captured)) {
    std::string id = base::TrimSpace(captured);
    if (id.empty()) continue;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  return ids;
}

Result<std::string> PrepareCommitMessageHook(std::string_view message) {
  auto ids = ParseRevisionIDsFromMessage(message);
  if (!ids.empty()) return StampRevisionTrailer(message, ids.back());
  auto id = GenerateRevisionID();
  if (!id) return Fail(id.error());
  return StampRevisionTrailer(message, *id);
}

std::vector<std::string> revisionGrepArgs(std::string_view id) {
  return {"--fixed-strings", "--grep", RevisionTrailerLine(id)};
}

}  // namespace vorn::vcs
