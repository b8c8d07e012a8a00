/*
 * Builds a ReviewPolicy from the REVIEW.md at a repository's root and hands it to the later stages
 * as snippets, query text and model names. LoadReviewPolicy reads the bytes once and gives the
 * same raw text to the summariser and to each parser, so a link or risk path that the summary
 * drops still counts. The links then go one by one through fetchReviewReference, which turns a
 * page into plain text and shortens it like the policy. A failed page becomes a record with an
 * error and a diagnostic, and loading goes on. MatchRiskPathGlob stands apart from loading.
 */
#include "codereview/policy/review_policy.h"

#include <arpa/inet.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <tuple>

#include "base/files.h"
#include "base/html.h"
#include "base/json_put.h"
#include "base/strings.h"
#include "base/url.h"
#include "codereview/policy/options.h"

namespace vorn::codereview {

using base::ToLower;
using base::TrimSpace;
using base::json::PutBool;
using base::json::PutInt;
using base::json::PutRecords;
using base::json::PutText;
using base::json::PutTexts;

namespace {

constexpr std::string_view kPolicyFile = "REVIEW.md";
// REVIEW.md is read this far: its summary, links, model lines and risk paths come from these
// bytes, the same bound as a linked page's.
constexpr int64_t kMaxPolicyReadBytes = maxReviewReferenceRawBytes;
// 48 bytes long, so it fits in the 80 bytes that summarizeReviewText keeps free at the end of its
// budget; a longer marker needs a larger reserve there.
constexpr std::string_view kSummaryMarker = "\n\n[summary generated from longer review context]";
// Types without a q weigh 1, so plain text and Markdown are preferred to HTML. It is a preference
// only: an answer of another type is still read.
constexpr std::string_view kAccept = "text/plain,text/markdown,text/html;q=0.9,*/*;q=0.1";

// Byte-wise: the patterns are ASCII, and text from files and pages need not be valid UTF-8.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& urlPattern() {
  static const RE2 re(R"re(https?://[^\s<>()"']+)re", latin1());
  return re;
}
const RE2& modelPattern() {
  static const RE2 re(
      R"((?i)\b(?:(openai|anthropic):)?((?:gpt|o)[A-Za-z0-9._-]*|(?:anthropic\.)?claude[A-Za-z0-9._-]*)\b)",
      latin1());
  return re;
}
const RE2& riskPathPattern() {
  static const RE2 re("(?i)^\\s*risk-path:\\s*(.+?)\\s*(?:\u2014|-)\\s*(.+?)\\s*$");
  return re;
}
const RE2& scriptPattern() {
  static const RE2 re(R"((?is)<script[^>]*>.*?</script>)", latin1());
  return re;
}
const RE2& stylePattern() {
  static const RE2 re(R"((?is)<style[^>]*>.*?</style>)", latin1());
  return re;
}
const RE2& tagPattern() {
  static const RE2 re(R"((?s)<[^>]+>)", latin1());
  return re;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An absolute http or https request URL: no control character, every "%" a valid escape.
bool isHTTPRequestURL(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); i++) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // Both digits must exist before they are read: in "a%4" the sign is at 1, and 1 + 2 reaches
    // the size 3, so the text is refused.
    if (c == '%' && (i + 2 >= raw.size() || !isHex(raw[i + 1]) || !isHex(raw[i + 2]))) return false;
  }
  auto u = base::url::Parse(raw);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return false;
  // Skips the scheme and its colon; "http:page", which has no "//" after them, is refused.
  return raw.substr(u->scheme.size() + 1).starts_with("//");
}

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool allowLoopback() {
  // Read from the environment at each call. Unset, "0" and "true" all leave loopback closed.
  const char* v = std::getenv("VORN_REVIEW_POLICY_ALLOW_LOOPBACK");
  return v && TrimSpace(v) == "1";
}

// Expects the four bytes in network order, as inet_pton writes them.
bool blockedIPv4(const unsigned char* a) {
  if (a[0] == 0 || a[0] == 127 || a[0] == 10) return true;  // unspecified, loopback, private
  // The mask keeps the upper four bits of the second byte, so 16 to 31 are private: 31 & 0xF0 is
  // 16, while 32 & 0xF0 is 32.
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;      // private
  if (a[0] == 192 && a[1] == 168) return true;              // private
  if (a[0] == 169 && a[1] == 254) return true;              // link-local
  return (a[0] & 0xF0) == 224;                              // multicast
}

// The first rune of s (1 byte for an invalid one).
uint32_t firstRune(std::string_view s, size_t& len) {
  uint32_t r = 0;
  bool ok = true;
  len = base::DecodeRune(s, 0, r, ok);
  // Callers drop len bytes from the text, so a length of 0 would leave them on the same spot. They
  // also check for empty text first, since 1 would then run past its end.
  if (len == 0) len = 1;
  return r;
}

// A class item's character; advances p. nullopt when malformed.
std::optional<uint32_t> classChar(std::string_view& p) {
  // A bare "-" or "]" cannot stand where a character is expected; it has to be quoted with a
  // backslash. So "[a-]" is malformed.
  if (p.empty() || p[0] == '-' || p[0] == ']') return std::nullopt;
  if (p[0] == '\\') {
    p.remove_prefix(1);
    if (p.empty()) return std::nullopt;
  }
  size_t n = 0;
  uint32_t r = firstRune(p, n);
  p.remove_prefix(n);
  return r;
}

// Matches a class "[...]" (p just after "[") against rune r; advances p past "]".
std::optional<bool> matchClass(std::string_view& p, uint32_t r) {
  bool negated = !p.empty() && p[0] == '^';
  if (negated) p.remove_prefix(1);
  bool matched = false;
  for (int n = 0;; n++) {
    // The first item is never taken as the end, so "[]" goes on to classChar, which refuses the
    // "]". A class left open ends there too, on empty input.
    if (!p.empty() && p[0] == ']' && n > 0) {
      p.remove_prefix(1);
      break;
    }
    auto lo = classChar(p);
    if (!lo) return std::nullopt;
    // A single character is a range from itself to itself.
    uint32_t hi = *lo;
    if (!p.empty() && p[0] == '-') {
      p.remove_prefix(1);
      auto h = classChar(p);
      if (!h) return std::nullopt;
      hi = *h;
    }
    // No early exit on a hit: the loop must reach the "]" to leave p behind the class and to
    // notice a malformed item after the hit.
    if (*lo <= r && r <= hi) matched = true;
  }
  // For "[^a-c]" and "b", matched and negated are both true, which gives false; for "d" only
  // negated is true, which gives true.
  return matched != negated;
}

// Whether the rest of a pattern is well formed.
bool wellFormed(std::string_view p) {
  // Used once a mismatch is certain, so that a malformed pattern is reported as such whatever name
  // it was tried on.
  while (!p.empty()) {
    char c = p[0];
    if (c == '\\') {
      if (p.size() < 2) return false;
      p.remove_prefix(2);
    } else if (c == '[') {
      p.remove_prefix(1);
      // The rune 0 is a filler; only whether the class parses matters here.
      if (!matchClass(p, 0)) return false;
    } else {
      p.remove_prefix(1);
    }
  }
  return true;
}

// Shell-style match of a whole name: "*" and "?" never match "/", "[...]" is a class ("^"
// negates), "\" quotes the next character. nullopt for a malformed pattern.
std::optional<bool> shellMatch(std::string_view p, std::string_view s) {
  // Each call handles one pattern item and passes the rest of both texts on. An empty pattern
  // matches only when the name is used up as well.
  if (p.empty()) return s.empty();
  char c = p[0];
  if (c == '*') {
    std::string_view rest = p;
    while (!rest.empty() && rest[0] == '*') rest.remove_prefix(1);
    // Checked before the splits, because a split that fails early might otherwise hide the
    // malformed part.
    if (!wellFormed(rest)) return std::nullopt;
    // Try every split of s that does not cross "/".
    for (size_t i = 0;; i++) {
      auto m = shellMatch(rest, s.substr(i));
      if (!m) return std::nullopt;
      if (*m) return true;
      if (i >= s.size() || s[i] == '/') return false;
    }
  }
  // The item left over is not a star and needs a character, so the only open question is whether
  // the pattern is malformed.
  if (s.empty()) return wellFormed(p) ? std::optional<bool>(false) : std::nullopt;
  size_t n = 0;
  uint32_t r = firstRune(s, n);
  std::string_view rest = p;
  bool ok;
  if (c == '?') {
    rest.remove_prefix(1);
    ok = s[0] != '/';
  } else if (c == '[') {
    rest.remove_prefix(1);
    auto m = matchClass(rest, r);
    if (!m) return std::nullopt;
    ok = *m;
  } else {
    if (c == '\\') {
      rest.remove_prefix(1);
      // A backslash at the very end quotes nothing and makes the pattern malformed.
      if (rest.empty()) return std::nullopt;
    }
    size_t pn = 0;
    uint32_t pr = firstRune(rest, pn);
    rest.remove_prefix(pn);
    // The encoded lengths must agree too, not only the decoded values.
    ok = pr == r && pn == n;
  }
  if (!ok) return wellFormed(rest) ? std::optional<bool>(false) : std::nullopt;
  return shellMatch(rest, s.substr(n));
}

}  // namespace

// ---- records ----

OJson ToJSON(const ReviewReference& r) {
  OJson o = OJson::object();
  o["url"] = r.URL;
  o["status"] = r.Status;
  PutText(o, "summary", r.Summary);
  PutText(o, "error", r.Error);
  PutInt(o, "byte_size", r.ByteSize);
  PutBool(o, "summarized", r.Summarized);
  PutBool(o, "capped", r.Capped);
  return o;
}

OJson ToJSON(const ReviewModelHint& h) {
  OJson o = OJson::object();
  o["provider"] = h.Provider;
  o["model"] = h.Model;
  PutText(o, "role", h.Role);
  PutText(o, "raw", h.Raw);
  return o;
}

OJson ToJSON(const RiskPath& p) {
  OJson o = OJson::object();
  PutText(o, "glob", p.Glob);
  PutText(o, "message", p.Message);
  PutText(o, "raw", p.Raw);
  return o;
}

OJson ToJSON(const ReviewPolicy& p) {
  // ToJSON is overloaded, so its bare name cannot be passed to a template; the generic lambda
  // picks the overload for each record type.
  auto write = [](const auto& x) { return ToJSON(x); };
  OJson o = OJson::object();
  o["present"] = p.Present;
  PutText(o, "path", p.Path);
  PutInt(o, "byte_size", p.ByteSize);
  PutText(o, "text", p.Text);
  PutBool(o, "summarized", p.Summarized);
  PutTexts(o, "urls", p.URLs);
  PutRecords(o, "references", p.References, write);
  PutRecords(o, "model_hints", p.ModelHints, write);
  PutRecords(o, "risk_paths", p.RiskPaths, write);
  PutTexts(o, "diagnostics", p.Diagnostics);
  return o;
}

// ---- what the policy gives the later stages ----

std::vector<ContextSnippet> ReviewPolicy::ContextSnippets() const {
  // The policy's own text comes first, then the usable pages in the order of References. A failed
  // or blank page gives no snippet and shows up only in Diagnostics.
  std::vector<ContextSnippet> out;
  if (!Present) return out;
  if (!TrimSpace(Text).empty()) {
    ContextSnippet s;
    s.Kind = "review_policy";
    s.Ref = Path;
    s.Text = Text;
    s.Source = "local";
    s.Publisher = "this repo";
    s.File = Path;
    out.push_back(std::move(s));
  }
  for (const auto& ref : References) {
    if (ref.Status != "ok" || base::IsBlank(ref.Summary)) continue;
    ContextSnippet s;
    s.Kind = "review_reference";
    s.Ref = ref.URL;
    s.Text = ref.Summary;
    s.Source = "review.md-url";
    s.Publisher = publisherFromURLHost(ref.URL);
    s.Title = ref.URL;
    s.URL = ref.URL;
    out.push_back(std::move(s));
  }
  return out;
}

std::string ReviewPolicy::QueryText() const {
  if (!Present) return "";
  std::vector<std::string> parts;
  if (std::string t = TrimSpace(Text); !t.empty()) parts.push_back("repo REVIEW.md policy:\n" + t);
  for (const auto& ref : References) {
    if (ref.Status != "ok" || base::IsBlank(ref.Summary)) continue;
    parts.push_back("REVIEW.md referenced guidance " + ref.URL + ":\n" + TrimSpace(ref.Summary));
  }
  if (!ModelHints.empty()) {
    // Hints of both providers and of each role are listed here, unlike in the hint methods below,
    // which pick by provider and role.
    std::vector<std::string> models;
    for (const auto& h : ModelHints) models.push_back(TrimSpace(h.Provider) + ":" + TrimSpace(h.Model));
    parts.push_back("requested reviewer models: " + base::Join(models, ", "));
  }
  return base::Join(parts, "\n\n");
}

// Keeps the order of the lines in the policy, so AnthropicModelHint returns the one asked for
// first. Judge hints are left to JudgeModelHint.
std::vector<std::string> ReviewPolicy::AnthropicModelHints() const {
  std::vector<std::string> out;
  for (const auto& h : ModelHints) {
    std::string model = TrimSpace(h.Model);
    if (h.Provider == "anthropic" && !model.empty() && h.Role != "judge") out.push_back(std::move(model));
  }
  return out;
}

std::string ReviewPolicy::AnthropicModelHint() const {
  auto hints = AnthropicModelHints();
  return hints.empty() ? "" : hints.front();
}

// The first judge hint that fits wins; later ones are ignored.
std::string ReviewPolicy::JudgeModelHint() const {
  for (const auto& h : ModelHints) {
    std::string model = TrimSpace(h.Model);
    if (h.Provider == "anthropic" && h.Role == "judge" && !model.empty()) return model;
  }
  return "";
}

// ---- loading ----

ReviewPolicy LoadReviewPolicy(const Context& ctx, std::string_view repo_root) {
  ReviewPolicy p;
  p.Path = std::string(kPolicyFile);
  auto raw = base::files::ReadFileWithin(std::string(repo_root), kPolicyFile,
                                         static_cast<size_t>(kMaxPolicyReadBytes));
  // Present is still false, which makes ContextSnippets and QueryText return nothing; Path is
  // already set.
  if (!raw) return p;
  const std::string& text = *raw;
  // The size is the file's, also when only its start was read.
  int64_t size = static_cast<int64_t>(text.size());
  struct stat st {};
  // A failed stat leaves the count of bytes read. For a file of 3000000 bytes, 1048576 are read
  // and size becomes 3000000, which triggers the first diagnostic below.
  if (::stat(base::path::Join({repo_root, kPolicyFile}).c_str(), &st) == 0 && st.st_size > size)
    size = st.st_size;
  // Only Text is shortened; the parsers below take the text as read, with its original line ends.
  std::tie(p.Text, p.Summarized) = summarizeReviewText(text, maxReviewPolicySummaryBytes);
  p.URLs = extractReviewPolicyURLs(text);
  p.ModelHints = parseReviewModelHints(text);
  p.RiskPaths = parseReviewRiskPaths(text);
  p.Present = true;
  p.ByteSize = size;
  if (size > static_cast<int64_t>(text.size())) {
    p.Diagnostics.push_back(p.Path + " read up to " + std::to_string(kMaxPolicyReadBytes) + " byte(s) of " +
                            std::to_string(size));
  }
  if (p.Summarized) p.Diagnostics.push_back(p.Path + " summarized from " + std::to_string(size) + " byte(s)");
  // Needs URLs filled in first, and gives one record per entry in the same order.
  p.References = fetchReviewReferences(ctx, p.URLs);
  for (const auto& ref : p.References) {
    // At most one diagnostic per page. Capped has to be tested before Summarized, because
    // fetchReviewReference sets both on a capped page and the second message would hide the cap.
    if (ref.Status != "ok")
      p.Diagnostics.push_back(ref.URL + ": " + ref.Error);
    else if (ref.Capped)
      p.Diagnostics.push_back(ref.URL + " capped at " + std::to_string(maxReviewReferenceRawBytes) +
                              " byte(s) before summarization");
    else if (ref.Summarized)
      p.Diagnostics.push_back(ref.URL + " summarized from " + std::to_string(ref.ByteSize) + " byte(s)");
  }
  return p;
}

// Returns a reference into what opts holds, so opts must outlive its use. The empty policy is
// static and shared, so that reference stays valid.
const ReviewPolicy& reviewPolicyOf(const Options& opts) {
  static const ReviewPolicy empty;
  return opts.ReviewPolicy ? *opts.ReviewPolicy : empty;
}

// ---- text ----

std::string normalizeReviewWhitespace(std::string_view text) {
  // The pair goes first: replacing "\r" alone would turn each "\r\n" into two line ends and so add
  // blank lines.
  std::string t = base::ReplaceAll(base::ReplaceAll(text, "\r\n", "\n"), "\r", "\n");
  std::vector<std::string> out;
  bool prev_blank = false;
  for (const auto& line : base::Split(t, "\n")) {
    std::string l = base::TrimRightSpace(line);
    if (l.empty()) {
      // A run of blank lines leaves one, which makes "\n\n" the paragraph break that
      // summarizeReviewText splits at. "a  \r\n\r\n\r\nb" becomes "a\n\nb".
      if (!prev_blank) out.emplace_back();
      prev_blank = true;
      continue;
    }
    prev_blank = false;
    out.push_back(std::move(l));
  }
  return TrimSpace(base::Join(out, "\n"));
}

std::string trimReviewTextAtBoundary(std::string_view text, int max_bytes) {
  if (max_bytes <= 0) return "";
  if (text.size() <= static_cast<size_t>(max_bytes)) return std::string(text);
  // The text is longer than the limit here, so text[limit] exists. The loop below backs off over
  // UTF-8 continuation bytes, so the cut does not split a character.
  size_t limit = static_cast<size_t>(max_bytes);
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) limit--;
  // Looks for a sentence or line end shortly before the limit: for a limit of 1000 it tests the
  // bytes 999 down to 841. The full stop itself is kept.
  for (size_t i = limit; i > 0 && limit - (i - 1) < 160; i--) {
    char c = text[i - 1];
    if (c == '.' || c == '\n') return TrimSpace(text.substr(0, i));
  }
  // With no sentence end near, a space in a shorter stretch will do, 999 down to 921 for the same
  // limit. Failing that, the cut falls at the limit.
  for (size_t i = limit; i > 0 && limit - (i - 1) < 80; i--) {
    if (isSpaceByte(text[i - 1])) return TrimSpace(text.substr(0, i - 1));
  }
  return TrimSpace(text.substr(0, limit));
}

std::pair<std::string, bool> summarizeReviewText(std::string_view text, int max_bytes) {
  std::string t = normalizeReviewWhitespace(text);
  // A limit of 0 or less means no limit; text that fits comes back normalised but without the
  // marker.
  if (max_bytes <= 0 || t.size() <= static_cast<size_t>(max_bytes)) return {t, false};
  std::string buf;
  for (const auto& para : base::Split(t, "\n\n")) {
    std::string p = TrimSpace(para);
    if (p.empty()) continue;
    if (!buf.empty()) buf += "\n\n";
    // With a limit of 8000 and 5000 bytes gathered, 2920 are left for the next paragraph. The 80
    // held back take the marker.
    int room = max_bytes - static_cast<int>(buf.size()) - 80;
    if (room <= 0) break;
    if (p.size() > static_cast<size_t>(room)) p = trimReviewTextAtBoundary(p, room);
    buf += p;
    if (buf.size() >= static_cast<size_t>(max_bytes - 80)) break;
  }
  // Leaving the loop for lack of room can leave a paragraph break at the end, which is trimmed
  // here.
  std::string summary = TrimSpace(buf);
  if (summary.empty()) summary = trimReviewTextAtBoundary(t, max_bytes - 80);
  return {TrimSpace(summary) + std::string(kSummaryMarker), true};
}

std::string plainReviewReferenceText(std::string_view content_type, std::string_view text) {
  // The tags are looked for as well, so a page sent with a missing or different type is still
  // stripped.
  bool html = ToLower(content_type).find("html") != std::string::npos ||
              text.find("<html") != std::string_view::npos || text.find("<body") != std::string_view::npos;
  if (!html) return normalizeReviewWhitespace(text);
  std::string t(text);
  // Script and style blocks must go before the single tags: once their tags are gone, nothing
  // marks their content, and it would stay as text. A space takes each place, so that words on
  // both sides do not join.
  RE2::GlobalReplace(&t, scriptPattern(), " ");
  RE2::GlobalReplace(&t, stylePattern(), " ");
  RE2::GlobalReplace(&t, tagPattern(), " ");
  // Entities are decoded after the tags are removed; decoded earlier, an escaped "&lt;b&gt;" would
  // look like a tag and vanish.
  return normalizeReviewWhitespace(base::html::UnescapeString(t));
}

// ---- parsers ----

std::vector<std::string> extractReviewPolicyURLs(std::string_view text) {
  // The set drops repeats and sorts, so pages are fetched in byte order of their addresses and not
  // in the order of the text.
  std::set<std::string> urls;
  re2::StringPiece input(text.data(), text.size()), m;
  size_t pos = 0;
  while (pos < text.size() && urlPattern().Match(input, pos, input.size(), RE2::UNANCHORED, &m, 1)) {
    pos = static_cast<size_t>(m.data() - input.data()) + m.size();
    // Punctuation that belongs to the sentence around the link is taken off its end, before the
    // check and before repeats are compared.
    std::string_view u(m.data(), m.size());
    while (!u.empty() && std::strchr(".,;:)]}>\"'", u.back()) != nullptr) u.remove_suffix(1);
    if (isHTTPRequestURL(u)) urls.emplace(u);
  }
  return {urls.begin(), urls.end()};
}

std::vector<RiskPath> parseReviewRiskPaths(std::string_view text) {
  std::vector<RiskPath> out;
  // Keyed by glob and message together: the same glob with another message is a second entry.
  std::set<std::pair<std::string, std::string>> seen;
  bool in_section = false;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string line = TrimSpace(raw);
    std::string lower = ToLower(line);
    // Each heading decides anew: one that names the high-risk paths opens the section, another
    // closes it, at whatever level it stands.
    if (line.starts_with("#")) {
      std::string heading = ToLower(TrimSpace(base::TrimLeft(line, "#")));
      in_section = heading.find("high-risk paths") != std::string::npos ||
                   heading.find("high risk paths") != std::string::npos;
      continue;
    }
    // A plain line with just these words opens the section as well; only a later heading closes
    // it.
    if (lower == "high-risk paths" || lower == "high risk paths") {
      in_section = true;
      continue;
    }
    if (!in_section || line.empty()) continue;
    std::string glob, message;
    // Other lines in the section are skipped without ending it, so prose may stand between the
    // entries.
    if (!RE2::PartialMatch(line, riskPathPattern(), &glob, &message)) continue;
    glob = TrimSpace(glob);
    message = TrimSpace(message);
    if (glob.empty() || message.empty() || !seen.emplace(glob, message).second) continue;
    out.push_back({glob, message, line});
  }
  return out;
}

std::string inferReviewModelProvider(std::string_view model) {
  std::string m = ToLower(model);
  if (m.starts_with("gpt") || m.starts_with("o")) return "openai";
  if (m.starts_with("claude") || m.starts_with("anthropic.claude")) return "anthropic";
  return "";
}

// Gives "claude-x" and "anthropic.claude-x" one spelling, so that parseReviewModelHints sees them
// as the same model. The provider must already be in lower case.
std::string normalizeReviewModel(std::string_view provider, std::string_view model) {
  std::string m = TrimSpace(model);
  if (provider == "anthropic" && ToLower(m).starts_with("claude")) return "anthropic." + m;
  return m;
}

// The order of the list decides, not the place in the line: a line that names security first and
// the judge later gives "judge".
std::string inferReviewModelRole(std::string_view line) {
  std::string lower = ToLower(line);
  for (const char* role : {"judge", "correctness", "security", "dissent", "performance", "testing",
                           "maintainability", "docs", "dependencies"})
    if (lower.find(role) != std::string::npos) return role;
  return "general";
}

std::vector<ReviewModelHint> parseReviewModelHints(std::string_view text) {
  std::vector<ReviewModelHint> out;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const auto& line : base::Split(text, "\n")) {
    std::string lower = ToLower(line);
    if (lower.find("model") == std::string::npos && lower.find("reviewer") == std::string::npos &&
        lower.find("use ") == std::string::npos)
      continue;
    // The pieces point into line and are valid only while it lives. Group 1 is empty when no
    // provider is written, and the provider is then inferred from the model.
    re2::StringPiece input(line), groups[3];
    size_t pos = 0;
    while (pos < line.size() && modelPattern().Match(input, pos, input.size(), RE2::UNANCHORED, groups, 3)) {
      size_t end = static_cast<size_t>(groups[0].data() - input.data()) + groups[0].size();
      pos = end > pos ? end : pos + 1;
      std::string provider = ToLower(TrimSpace(std::string_view(groups[1].data(), groups[1].size())));
      std::string model = TrimSpace(std::string_view(groups[2].data(), groups[2].size()));
      if (provider.empty()) provider = inferReviewModelProvider(model);
      model = normalizeReviewModel(provider, model);
      if (provider.empty() || model.empty()) continue;
      std::string role = inferReviewModelRole(line);
      // The same model may be asked for in several roles; only a repeat of provider, model and
      // role is dropped. The role comes from the whole line, so models named together share it.
      if (!seen.emplace(provider, model, role).second) continue;
      out.push_back({provider, model, role, TrimSpace(line)});
    }
  }
  return out;
}

// ---- globs ----

bool MatchRiskPathGlob(std::string_view pattern_in, std::string_view file_in) {
  std::string pattern = TrimSpace(pattern_in), file = TrimSpace(file_in);
  if (pattern.empty() || file.empty()) return false;
  size_t dstar = pattern.find("**");
  // Without "**" the shell rules apply, and a malformed pattern counts as no match.
  if (dstar == std::string::npos) return shellMatch(pattern, file).value_or(false);
  if (pattern == "**") return true;
  if (pattern.ends_with("/**")) {
    std::string prefix = pattern.substr(0, pattern.size() - 3);
    return prefix.empty() || file == prefix || file.starts_with(prefix + "/");
  }
  if (pattern.starts_with("**/")) {
    std::string rest = pattern.substr(3);
    return rest.empty() || file == rest || file.ends_with("/" + rest) || file.starts_with(rest + "/");
  }
  std::string_view left = std::string_view(pattern).substr(0, dstar);
  std::string_view right = std::string_view(pattern).substr(dstar + 2);
  if (!std::string_view(file).starts_with(left)) return false;
  // The end is tested only on what follows left, so the two cannot share characters: "ab**ba" does
  // not match "aba", where just "a" remains.
  return std::string_view(file).substr(left.size()).ends_with(right);
}

// ---- fetching ----

bool reviewReferenceAddressAllowed(const std::string& address) {
  unsigned char a[16];
  if (inet_pton(AF_INET, address.c_str(), a) == 1) {
    // Compares the exact text, so the setting opens this one address and the rest of 127.x stays
    // blocked.
    if (address == "127.0.0.1" && allowLoopback()) return true;
    return !blockedIPv4(a);
  }
  if (inet_pton(AF_INET6, address.c_str(), a) != 1) return false;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4 address wrapped in IPv6 is judged by its last four bytes under the IPv4 rules; the
  // IPv6 tests below would let a wrapped private address pass. The recursion ends after one step,
  // as v4 is plain IPv4 text.
  if (std::memcmp(a, mapped, 12) == 0) {
    char v4[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, a + 12, v4, sizeof v4) != nullptr && reviewReferenceAddressAllowed(v4);
  }
  static const unsigned char zero[15] = {};
  if (std::memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return false;  // unspecified, loopback
  if (a[0] == 0xfe && (a[1] & 0xC0) == 0x80) return false;                        // link-local
  if ((a[0] & 0xFE) == 0xfc) return false;                                        // private (unique local)
  return a[0] != 0xff;                                                            // multicast
}

ReviewReference fetchReviewReference(const Context& ctx, const base::http::Client& client,
                                     const std::string& url) {
  ReviewReference ref;
  ref.URL = url;
  // Set in advance, so an early return needs to fill in only Error.
  ref.Status = "failed";
  if (!isHTTPRequestURL(url)) {
    ref.Error = "invalid URL";
    return ref;
  }
  base::http::Request req;
  req.url = url;
  req.headers = {{"Accept", std::string(kAccept)}};
  // One byte over the limit tells a full page from a longer one: 1048576 bytes leave Capped false,
  // 1048577 set it.
  req.max_response_bytes = static_cast<size_t>(maxReviewReferenceRawBytes) + 1;
  req.allow_address = reviewReferenceAddressAllowed;
  req.stop = ctx.stop;
  auto resp = client.Do(req);
  if (!resp) {
    ref.Error = resp.error().Is(ErrorKind::kBlockedAddress) ? "blocked address" : resp.error().text();
    return ref;
  }
  if (resp->status < 200 || resp->status > 299) {
    ref.Error = "status " + resp->status_text;
    return ref;
  }
  std::string_view body = resp->body;
  ref.ByteSize = static_cast<int64_t>(body.size());
  if (ref.ByteSize > maxReviewReferenceRawBytes) {
    ref.Capped = true;
    body = body.substr(0, static_cast<size_t>(maxReviewReferenceRawBytes));
  }
  std::string text = plainReviewReferenceText(resp->Header("Content-Type"), body);
  // A page made only of scripts and tags ends up here after stripping and counts as failed.
  if (TrimSpace(text).empty()) {
    ref.Error = "empty text content";
    return ref;
  }
  ref.Status = "ok";
  bool summarized = false;
  std::tie(ref.Summary, summarized) = summarizeReviewText(text, maxReviewReferenceSummaryBytes);
  // A capped page counts as summarised even when its remaining text fits the summary limit,
  // because part of it was lost.
  ref.Summarized = summarized || ref.Capped;
  return ref;
}

std::vector<ReviewReference> fetchReviewReferences(const Context& ctx, const std::vector<std::string>& urls) {
  std::vector<ReviewReference> out;
  if (urls.empty()) return out;
  // One client serves the pages in turn, so their waiting times add up.
  base::http::Client client({.timeout = reviewReferenceTimeout});
  for (const auto& url : urls) out.push_back(fetchReviewReference(ctx, client, url));
  return out;
}

}  // namespace vorn::codereview
