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

// A trailer line's token and value as git's trailer parser splits them at the first of its
// separators; nullopt for a line that is no trailer (a continuation, prose).
struct TrailerParts {
  std::string_view token, value;
};
std::optional<TrailerParts> trailerParts(std::string_view line, std::string_view separators) {
  if (line.empty() || IsGitSpace(line.front())) return std::nullopt;
  bool whitespace_found = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (separators.find(c) != std::string_view::npos) {
      if (i == 0) return std::nullopt;
      std::string_view token = line.substr(0, i), value = line.substr(i + 1);
      while (!token.empty() && IsGitSpace(token.back())) token.remove_suffix(1);
      while (!value.empty() && IsGitSpace(value.front())) value.remove_prefix(1);
      while (!value.empty() && IsGitSpace(value.back())) value.remove_suffix(1);
      return TrailerParts{token, value};
    }
    if (!whitespace_found && (std::isalnum(static_cast<unsigned char>(c)) || c == '-')) continue;
    if (i != 0 && (c == ' ' || c == '\t')) {
      whitespace_found = true;
      continue;
    }
    break;
  }
  return std::nullopt;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// git's prefix match of a token against a configured name or key.
bool prefixFold(std::string_view token, std::string_view of) {
  return !token.empty() && token.size() <= of.size() && equalFold(token, of.substr(0, token.size()));
}

bool isSignOff(std::string_view token) { return equalFold(token, "Signed-off-by"); }

// Whether git would have added line next to neighbour, the trailer that ended the block for git
// alone: only the neighbour rule (git's default) looks at it, and then only an equal neighbour
// keeps the line out. A sign-off is compared whole, as -s does; another trailer as
// `interpret-trailers` does, the token by git's prefix match and the value in any case.
bool gitSkipsNextTo(std::string_view line, std::string_view neighbour, const TrailerSettings& settings) {
  auto mine = trailerParts(line, settings.separators);
  if (!mine) return false;
  if (isSignOff(mine->token)) return line == neighbour;
  if (!settings.neighbourRule(mine->token)) return false;
  auto theirs = trailerParts(neighbour, settings.separators);
  if (!theirs) return false;
  const size_t n = std::min(mine->token.size(), theirs->token.size());
  return equalFold(mine->token.substr(0, n), theirs->token.substr(0, n)) &&
         equalFold(mine->value, theirs->value);
}

// git's `commit -s`, `cherry-pick -s`, `am -s`, `rebase --signoff` and `--trailer` decide from
// the block's last trailer whether to add their line; with vorn's trailer last they add what
// git alone would have left out. The lines git added below vorn's trailer are walked in order,
// the neighbour git alone saw starting as the trailer right above vorn's: a line git would have
// skipped next to it goes, a kept line is the next one's neighbour.
void dropLinesGitAloneSkips(std::vector<std::string>& lines, std::string_view comment,
                            const TrailerSettings& settings) {
  size_t trailer = lines.size();
  for (size_t i = lines.size(); i-- > 0;)
    if (isRevisionTrailerLine(lines[i])) {
      trailer = i;
      break;
    }
  if (trailer == lines.size()) return;
  size_t above = trailer;
  while (above > 0 && isRevisionTrailerLine(lines[above - 1])) --above;
  if (above == 0) return;
  const std::string& first = lines[above - 1];
  if (IsBlankLine(first) || first.starts_with(comment) || !trailerParts(first, settings.separators)) return;
  std::string neighbour = first;
  for (size_t i = trailer + 1; i < lines.size();) {
    const std::string& line = lines[i];
    if (IsBlankLine(line) || line.starts_with(comment)) break;
    if (gitSkipsNextTo(line, neighbour, settings)) {
      lines.erase(lines.begin() + static_cast<long>(i));
      continue;
    }
    neighbour = line;
    ++i;
  }
}

// Where git's old-style "Conflicts:" block (a "Conflicts:" line, then tab-indented paths) stands
// in the run of comment and empty lines that ends the message, git puts a new trailer above that
// run; the offset of that run, else nullopt.
std::optional<size_t> conflictsTailStart(std::string_view msg, std::string_view comment) {
  size_t boc = 0;
  bool in_block = false, conflicts = false;
  for (size_t bol = 0; bol < msg.size();) {
    size_t nl = msg.find('\n', bol);
    size_t next = nl == std::string_view::npos ? msg.size() : nl + 1;
    std::string_view line = msg.substr(bol, next - bol);
    if (line.starts_with(comment) || line == "\n") {
      if (!boc) boc = bol;
    } else if (line == "Conflicts:\n") {
      in_block = conflicts = true;
      if (!boc) boc = bol;
    } else if (in_block && line.front() == '\t') {
      // a path of the block
    } else if (boc) {
      boc = 0;
      in_block = conflicts = false;
    }
    bol = next;
  }
  if (!boc || !conflicts) return std::nullopt;
  return boc;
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

bool TrailerSettings::neighbourRule(std::string_view token) const {
  for (const auto& k : keys) {
    std::string_view key = k.key;
    while (!key.empty() && (separators.find(key.back()) != std::string::npos || IsGitSpace(key.back())))
      key.remove_suffix(1);
    if (!prefixFold(token, k.name) && (key.empty() || !prefixFold(token, key))) continue;
    if (k.ifexists) return equalFold(*k.ifexists, "addIfDifferentNeighbor");
    break;
  }
  return ifexists.empty() || equalFold(ifexists, "addIfDifferentNeighbor");
}

std::string StampRevisionTrailer(std::string_view message, std::string_view id,
                                 std::string_view comment_setting, const TrailerSettings& trailers) {
  std::string trailer = RevisionTrailerLine(id);
  if (trailer.empty()) return std::string(message);
  const std::string comment = ResolveCommentString(message, comment_setting);
  MessageParts parts = SplitAtScissors(message, comment);
  // git adds its trailers above an old "Conflicts:" block, and so does vorn.
  std::string_view conflicts;
  if (auto at = conflictsTailStart(parts.head, comment)) {
    conflicts = parts.head.substr(*at);
    parts.head = parts.head.substr(0, *at);
  }

  std::vector<std::string> lines = base::Split(parts.head, "\n");
  dropLinesGitAloneSkips(lines, comment, trailers);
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
  out += conflicts;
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

Result<std::string> PrepareCommitMessageHook(std::string_view message, std::string_view comment_setting,
                                             const TrailerSettings& trailers) {
  auto ids = ParseRevisionIDsFromMessage(message);
  if (!ids.empty()) return StampRevisionTrailer(message, ids.back(), comment_setting, trailers);
  auto id = GenerateRevisionID();
  if (!id) return Fail(id.error());
  return StampRevisionTrailer(message, *id, comment_setting, trailers);
}

std::vector<std::string> revisionGrepArgs(std::string_view id) {
  return {"--fixed-strings", "--grep", RevisionTrailerLine(id)};
}

}  // namespace vorn::vcs
