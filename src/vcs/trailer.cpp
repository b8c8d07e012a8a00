#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "buildconfig/config.h"
#include "vcs/pattern_text.h"
#include "vcs/revision.h"

namespace vorn::vcs {
namespace {

constexpr std::string_view kCutLine = "------------------------ >8 ------------------------";

bool IsGitSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool IsBlankLine(std::string_view l) {
  for (char c : l)
    if (!IsGitSpace(c)) return false;
  return true;
}

// The comment characters git's "auto" chooses from, in its order.
constexpr std::string_view kAutoCommentChars = "#;@!$%^&|:";

bool IsScissors(std::string_view line, std::string_view comment) {
  return line.size() == comment.size() + 1 + kCutLine.size() && line.starts_with(comment) &&
         line[comment.size()] == ' ' && line.ends_with(kCutLine);
}

// The comment character git's "auto" picks for text: "#" when it appears nowhere, else the
// first candidate that begins no line.
char AutoCommentCharFor(std::string_view text) {
  if (text.find('#') == std::string_view::npos) return '#';
  std::string free(kAutoCommentChars);
  auto mark = [&](char c) {
    if (size_t at = free.find(c); at != std::string::npos) free[at] = ' ';
  };
  if (!text.empty()) mark(text[0]);
  for (size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] == '\n' || text[i] == '\r') mark(text[i + 1]);
  for (char c : free)
    if (c != ' ') return c;
  return '#';
}

struct MessageParts {
  std::string_view head;  // the part git keeps
  std::string_view tail;  // from the scissors line on (empty without one)
};

MessageParts SplitAtScissors(std::string_view msg, std::string_view comment) {
  MessageParts parts;
  parts.head = msg;
  size_t pos = 0;
  while (pos < msg.size()) {
    size_t nl = msg.find('\n', pos);
    if (nl == std::string_view::npos) break;
    if (IsScissors(msg.substr(pos, nl - pos), comment)) {
      parts.head = msg.substr(0, pos);
      parts.tail = msg.substr(pos);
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

  static constexpr std::string_view kGitPrefixes[] = {"Signed-off-by: ", "(cherry picked from commit "};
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

// git's `commit -s`, `cherry-pick -s` and `rebase --signoff` add their sign-off unless the last
// trailer already is that line, and `--trailer` by default adds its line unless the last trailer
// is the same: below vorn's trailer they add it again. A line that ends the message (only blank
// and comment lines below it), stands right below vorn's trailer and repeats the trailer right
// above it is such a line, and goes: git alone would have left the message as it was.
void dropLineRepeatedBelowTrailer(std::vector<std::string>& lines, std::string_view comment) {
  size_t last = lines.size();
  while (last > 0 && (IsBlankLine(lines[last - 1]) || lines[last - 1].starts_with(comment))) --last;
  if (last == 0) return;
  const size_t repeated = last - 1;
  size_t above = repeated;
  while (above > 0 && isRevisionTrailerLine(lines[above - 1])) --above;
  if (above == repeated || above == 0) return;
  const std::string& line = lines[repeated];
  if (line != lines[above - 1] || IsGitSpace(line.front()) || FindSeparator(line) < 1) return;
  lines.erase(lines.begin() + static_cast<long>(repeated));
}

// RE2's \s: these five, not the vertical tab.
bool patternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The id of one line (without its newline) as the trailer pattern "(?m)^<prefix>(\S+)\s*$"
// captures it: the prefix at the first column, one or more characters that are not white space,
// then white space only. A byte that starts no character (see pattern_text.h) matches neither.
std::optional<std::string_view> trailerLineID(std::string_view line) {
  const std::string& prefix = revisionTrailerPrefix();
  if (!line.starts_with(prefix)) return std::nullopt;
  std::string_view rest = line.substr(prefix.size());
  size_t end = 0;
  while (end < rest.size() && !patternSpace(rest[end])) {
    size_t n = patternCharLength(rest, end);
    if (n == 0) return std::nullopt;
    end += n;
  }
  if (end == 0) return std::nullopt;
  for (size_t i = end; i < rest.size(); ++i)
    if (!patternSpace(rest[i])) return std::nullopt;
  return rest.substr(0, end);
}

}  // namespace

// git's comment string for the message file it wrote. With "auto", git chose a character from
// the message before appending its own comment block, so the block that ends the file is left
// out when it is written in the character that the rest would have chosen; a scissors line
// names the character outright.
std::string ResolveCommentString(std::string_view message, std::string_view configured) {
  if (configured.empty()) return "#";
  if (configured != "auto") return std::string(configured);
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos <= message.size();) {
    size_t nl = message.find('\n', pos);
    if (nl == std::string_view::npos) nl = message.size();
    lines.push_back(message.substr(pos, nl - pos));
    pos = nl + 1;
  }
  for (auto line : lines)
    for (char c : kAutoCommentChars)
      if (IsScissors(line, std::string_view(&c, 1))) return std::string(1, c);
  size_t end = lines.size();
  while (end > 0 && IsBlankLine(lines[end - 1])) --end;
  if (end == 0) return "#";
  char last = lines[end - 1].front();
  if (kAutoCommentChars.find(last) == std::string_view::npos)
    return std::string(1, AutoCommentCharFor(message));
  size_t start = end;
  while (start > 0 && (IsBlankLine(lines[start - 1]) || lines[start - 1].front() == last)) --start;
  size_t cut = 0;
  for (size_t i = 0; i < start; ++i) cut += lines[i].size() + 1;
  if (AutoCommentCharFor(message.substr(0, std::min(cut, message.size()))) == last)
    return std::string(1, last);
  return std::string(1, AutoCommentCharFor(message));
}

std::string gitScissorsLine(std::string_view comment) {
  return std::string(comment) + " " + std::string(kCutLine);
}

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

std::string StampRevisionTrailer(std::string_view message, std::string_view id,
                                 std::string_view comment_setting) {
  std::string trailer = RevisionTrailerLine(id);
  if (trailer.empty()) return std::string(message);
  const std::string comment = ResolveCommentString(message, comment_setting);
  MessageParts parts = SplitAtScissors(message, comment);

  std::vector<std::string> lines = base::Split(parts.head, "\n");
  dropLineRepeatedBelowTrailer(lines, comment);
  std::vector<std::string> kept;
  for (auto& line : lines)
    if (!isRevisionTrailerLine(line)) kept.push_back(std::move(line));
  std::string body = base::TrimRight(base::Join(kept, "\n"), "\n");

  std::string out;
  if (body.empty() && !parts.tail.empty()) {
    // git's editor file opens on an empty line above the scissors: it stays the line the user
    // types the subject on, and the trailer is a paragraph of its own below it.
    out = "\n\n" + trailer;
  } else if (body.empty()) {
    out = trailer;
  } else if (auto end = TrailerBlockEnd(body, comment)) {
    out = body.substr(0, *end) + "\n" + trailer + body.substr(*end);
  } else {
    out = body + "\n\n" + trailer;
  }
  // A newline ends the message, so a later hook that appends a line keeps the trailer whole.
  out += "\n";
  out += parts.tail;
  return out;
}

std::vector<std::string> ParseRevisionIDsFromMessage(std::string_view message) {
  std::vector<std::string> ids;
  for (size_t pos = 0; pos <= message.size();) {
    size_t nl = message.find('\n', pos);
    if (nl == std::string_view::npos) nl = message.size();
    auto captured = trailerLineID(message.substr(pos, nl - pos));
    pos = nl + 1;
    if (!captured) continue;
    std::string id = base::TrimSpace(*captured);
    if (id.empty()) continue;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  return ids;
}

Result<std::string> PrepareCommitMessageHook(std::string_view message, std::string_view comment_setting) {
  auto ids = ParseRevisionIDsFromMessage(message);
  if (!ids.empty()) return StampRevisionTrailer(message, ids.back(), comment_setting);
  auto id = GenerateRevisionID();
  if (!id) return Fail(id.error());
  return StampRevisionTrailer(message, *id, comment_setting);
}

std::vector<std::string> revisionGrepArgs(std::string_view id) {
  return {"--fixed-strings", "--grep", RevisionTrailerLine(id)};
}

}  // namespace vorn::vcs
