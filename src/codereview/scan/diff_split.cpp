#include "codereview/scan/diff_split.h"

#include <algorithm>
#include <utility>

namespace vorn::codereview {

namespace {

struct header {
  std::string path;
  std::string prefixes;  // source and destination prefix, "\n" between; empty for none
};

// "a/" and "b/", "i/" and "w/", ...: one character and a slash each, the two different.
bool prefixPair(std::string_view s, std::string_view d) {
  return s.size() == 2 && d.size() == 2 && s[1] == '/' && d[1] == '/' && s[0] != '/' && d[0] != '/' && s != d;
}

// The path of "<src><path> <dst><path>" once both names are known. With no prefixes both names
// are the path; with two-character prefixes both are the prefix and the path. No name reads both
// ways: that would need the two prefixes to be the same.
std::optional<header> fromNames(std::string_view one, std::string_view two) {
  header h;
  if (one == two) {
    if (one.empty()) return std::nullopt;
    h.path = std::string(one);
    return h;
  }
  if (one.size() != two.size() || one.size() < 3 || !prefixPair(one.substr(0, 2), two.substr(0, 2)) ||
      one.substr(2) != two.substr(2))
    return std::nullopt;
  h.path = std::string(one.substr(2));
  h.prefixes = std::string(one.substr(0, 2)) + "\n" + std::string(two.substr(0, 2));
  return h;
}

// The end of the quoted name at the start of s (one past its closing quote), or npos.
size_t quotedEnd(std::string_view s) {
  if (s.empty() || s[0] != '"') return std::string_view::npos;
  for (size_t i = 1; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
      continue;
    }
    if (s[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// "diff --git <one> <two>": quoted names are delimited; plain ones are told apart by length, as
// both halves hold the same path.
std::optional<header> gitHeader(std::string_view rest) {
  if (rest.starts_with('"')) {
    size_t end = quotedEnd(rest);
    if (end == std::string_view::npos || end + 1 >= rest.size() || rest[end] != ' ') return std::nullopt;
    auto one = unquoteGitName(rest.substr(0, end));
    auto two = unquoteGitName(rest.substr(end + 1));
    if (!one || !two) return std::nullopt;
    return fromNames(*one, *two);
  }
  if (rest.ends_with('"')) return std::nullopt;
  const size_t n = rest.size();
  std::optional<header> found;
  int readings = 0;
  if (n % 2 == 1) {
    const size_t half = (n - 1) / 2;
    if (rest[half] == ' ' && rest.substr(0, half) == rest.substr(half + 1))
      if (auto h = fromNames(rest.substr(0, half), rest.substr(half + 1))) found = std::move(h), readings++;
    if (n >= 7) {
      const size_t path = (n - 5) / 2;
      // Equal halves are the reading without prefixes above.
      if (rest[2 + path] == ' ' && rest.substr(0, 2 + path) != rest.substr(3 + path))
        if (auto h = fromNames(rest.substr(0, 2 + path), rest.substr(3 + path)))
          found = std::move(h), readings++;
    }
  }
  if (readings != 1) return std::nullopt;
  return found;
}

// "diff --cc <path>", "diff --combined <path>": one name, quoted when it needs to be.
std::optional<std::string> combinedPath(std::string_view rest) {
  if (rest.starts_with('"')) return unquoteGitName(rest);
  if (rest.empty() || rest.ends_with('"')) return std::nullopt;
  return std::string(rest);
}

}  // namespace

std::optional<std::string> unquoteGitName(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < q.size(); i++) {
    char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i + 1 >= q.size()) return std::nullopt;
    const char e = q[i];
    // The letter after the backslash, then the byte it stands for.
    constexpr std::string_view kEscapes = "a\ab\bf\fn\nr\rt\tv\v\"\"\\\\";
    if (size_t at = kEscapes.find(e); at != std::string_view::npos && at % 2 == 0) {
      out += kEscapes[at + 1];
      continue;
    }
    if (e < '0' || e > '3' || i + 3 >= q.size()) return std::nullopt;
    int v = 0;
    for (size_t k = 0; k < 3; k++) {
      char d = q[i + k];
      if (d < '0' || d > '7') return std::nullopt;
      v = v * 8 + (d - '0');
    }
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

std::optional<DiffParts> splitDiffByPath(std::string_view diff,
                                         const std::set<std::string, std::less<>>& asked) {
  DiffParts out;
  std::optional<std::string> prefixes;
  std::string* current = nullptr;
  bool started = false;
  size_t at = 0;
  while (at < diff.size()) {
    size_t nl = diff.find('\n', at);
    size_t end = nl == std::string_view::npos ? diff.size() : nl + 1;
    std::string_view line = diff.substr(at, end - at);
    std::string_view bare = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
    std::optional<std::string> path;
    bool is_header = true;
    if (bare.starts_with("diff --git ")) {
      auto h = gitHeader(bare.substr(11));
      if (!h) return std::nullopt;
      if (prefixes && *prefixes != h->prefixes) return std::nullopt;
      prefixes = h->prefixes;
      path = std::move(h->path);
    } else if (bare.starts_with("diff --cc ")) {
      path = combinedPath(bare.substr(10));
    } else if (bare.starts_with("diff --combined ")) {
      path = combinedPath(bare.substr(16));
    } else if (bare.starts_with("* Unmerged path ")) {
      // Written as is; a name in quotes that was not asked for may be a quoted one that was.
      path = std::string(bare.substr(16));
      if (path->empty() || (path->starts_with('"') && !asked.contains(*path))) return std::nullopt;
    } else {
      is_header = false;
      // A submodule's summary or its files' diffs would be taken for the part before them.
      if (bare.starts_with("Submodule ")) return std::nullopt;
    }
    if (is_header) {
      if (!path) return std::nullopt;
      started = true;
      current = nullptr;
      if (auto it = asked.find(*path); it != asked.end()) current = &out.parts[*path];
      for (size_t slash = path->find('/'); slash != std::string::npos; slash = path->find('/', slash + 1))
        if (auto it = asked.find(std::string_view(*path).substr(0, slash)); it != asked.end())
          out.below.insert(*it);
    } else if (!started) {
      return std::nullopt;
    }
    if (current) current->append(line);
    at = end;
  }
  return out;
}

namespace {
constexpr std::string_view kFileHeader = "diff --git ";
}  // namespace

void DiffPartCut::keep(std::string_view bytes) {
  if (header_)
    out_.append(bytes);  // a part's header line is kept whole, whatever the cap
  else if (seen_ < cap_)
    out_.append(bytes.substr(0, std::min(bytes.size(), cap_ - seen_)));
  seen_ += bytes.size();
}

void DiffPartCut::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    if (!in_line_) {
      // A line that starts a file's header; hunk lines always begin with a sign or a blank.
      size_t nl = chunk.find('\n');
      size_t take =
          std::min(kFileHeader.size() - head_.size(), nl == std::string_view::npos ? chunk.size() : nl + 1);
      head_.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      const bool ended = head_.back() == '\n';
      if (!ended && head_.size() < kFileHeader.size()) return;
      header_ = head_ == kFileHeader;
      if (header_) {
        seen_ = 0;
        // A part cut inside a line still ends with one, so the header starts a line.
        if (!out_.empty() && out_.back() != '\n') out_ += '\n';
      }
      keep(head_);
      head_.clear();
      in_line_ = !ended;
      if (ended) header_ = false;
      continue;
    }
    size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      keep(chunk);
      return;
    }
    keep(chunk.substr(0, nl + 1));
    chunk.remove_prefix(nl + 1);
    in_line_ = false;
    header_ = false;
  }
}

std::string DiffPartCut::Take() {
  keep(head_);
  head_.clear();
  in_line_ = false;
  header_ = false;
  seen_ = 0;
  return std::exchange(out_, {});
}

}  // namespace vorn::codereview
