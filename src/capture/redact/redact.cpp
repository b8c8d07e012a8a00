#include "capture/redact/redact.h"

#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VORN_REDACT_AVX2 1
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "capture/redact/secret_forms.h"

namespace vorn::capture::redact {
namespace {

// Keywords that a rule needs in the text, found for all rules in one pass, so that a rule's
// expression runs only on texts where it can match: the prefixes of the token forms, then the
// words of the rules below. Folded ones match in any letter case.
struct Needle {
  std::string_view text;
  bool fold;
};
constexpr Needle kKeywordNeedles[] = {
    {"key", true},          {"bearer", true},         {"passw", true},  {"pwd", true},
    {"-----BEGIN ", false}, {"authorization:", true}, {"://", false},   {"cookie", true},
    {"secret", true},       {"db_pass", true},        {"token:", true}, {"credential", true},
};
constexpr size_t kNeedleCount = [] {
  size_t n = std::size(kKeywordNeedles);
  for (const auto& form : kTokenForms) n += form.prefixes.size();
  return n;
}();
static_assert(kNeedleCount < 32, "needles are bits of an unsigned");
constexpr std::array<Needle, kNeedleCount> kNeedles = [] {
  std::array<Needle, kNeedleCount> out{};
  size_t i = 0;
  for (const auto& form : kTokenForms)
    for (std::string_view prefix : form.prefixes) out[i++] = {prefix, false};
  for (const auto& k : kKeywordNeedles) out[i++] = k;
  return out;
}();
static_assert(std::all_of(kNeedles.begin(), kNeedles.end(),
                          [](const Needle& nd) { return nd.text.size() >= 3; }),
              "the block scan compares three characters of every needle");
constexpr unsigned bit(std::string_view text) {
  for (size_t i = 0; i < kNeedleCount; i++)
    if (kNeedles[i].text == text) return 1u << i;
  return 0;
}
constexpr unsigned formBits(const TokenForm& form) {
  unsigned bits = 0;
  for (std::string_view prefix : form.prefixes) bits |= bit(prefix);
  return bits;
}

struct Rule {
  std::string_view kind;
  std::unique_ptr<RE2> re;
  unsigned needles;  // the rule can match only where one of these occurs
  bool group_only;   // only the captured group is replaced, the rest of the match stays
  int groups = 1;    // the secret is the first of groups 1 to this that took part
};

// The built-in rules in the order they apply, then the two keyword contexts.
struct Rules {
  std::vector<Rule> rules;

  Rules() {
    auto add = [&](std::string_view kind, const std::string& pattern, unsigned needles,
                   bool group_only = false, int groups = 1) {
      rules.push_back({kind, std::make_unique<RE2>(pattern), needles, group_only, groups});
    };
    // A private key goes whole, body and end line too, and first: a body can hold what reads as a
    // token, whose marker would cut the block short.
    add("private-key", PrivateKeyBlockPattern(), bit("-----BEGIN "));
    for (const auto& form : kTokenForms) add(form.kind, TokenPattern(form), formBits(form));
    // A quoted value after a secret's name goes, spaces and all; the name and both quotes stay.
    // Before the keyword rules below, which would take the name and leave the closing quote.
    add("password", QuotedSecretPattern(),
        bit("passw") | bit("pwd") | bit("db_pass") | bit("key") | bit("secret"), true, 3);
    add("credential", CredentialMemberPattern(), bit("credential"), true);
    add("credential", CredentialHeaderPattern(), bit("token:") | bit("key"), true);
    // The keyword rules stop at the end of their line: an empty value ("GITHUB_API_KEY=") never
    // takes the next line's name for its own.
    add("api-key", R"((?i)(?:api|secret)[_-]?key[ \t]*[:=][ \t]*['"]?([A-Za-z0-9_\-./+=]{12,}))", bit("key"));
    add("bearer", R"((?i)bearer[ \t]+([A-Za-z0-9_\-.=+/]{12,}))", bit("bearer"));
    add("password", R"((?i)(?:password|passwd|pwd)[ \t]*[:=][ \t]*['"]?([^\s'"]{4,}))",
        bit("passw") | bit("pwd"));
    // The password of a URL's userinfo ("postgres://user:PASSWORD@host", "redis://:PASSWORD@host");
    // the user name and the host stay readable. The password runs to the authority's last "@";
    // brackets never occur in userinfo, so a marker already there is left alone.
    add("password", R"re([A-Za-z][A-Za-z0-9+.\-]*://[^\s/?#@:'"<>`\[\]]*:([^\s/?#'"<>`\[\]]+)@)re",
        bit("://"), true);
    // A cookie header's value carries sessions: all of it goes, to the end of its line, as in
    // the support report; the header's name stays. Only a header: the name is a word of its own
    // (not "sessionCookie:" or "x-cookie:") and the value starts with a name=value pair, so a
    // member of code ("cookie: { secure: true }") stays. Also as a JSON member ("Cookie": "...").
    // A value that is already a marker is left alone.
    add("cookie", R"((?i)(?:^|[^\w-])(?:set-)?cookie[ \t]*:[ \t]*([!#$%&*+.^_|~0-9a-z-]+=[^\r\n]*))",
        bit("cookie"), true);
    add("cookie", R"re((?i)"(?:set-)?cookie"[ \t]*:[ \t]*"((?:[^"\\\[]|\\.)(?:[^"\\]|\\.)*)")re",
        bit("cookie"), true);
    // The scheme and the credential after it, not the scheme alone.
    add("bearer", R"((?i)authorization:[ \t]*(?:[A-Za-z][A-Za-z0-9_-]*[ \t]+)?\S+)", bit("authorization:"));
    add("bearer", R"((?i)bearer[ \t]+[A-Za-z0-9_\-.=+/]{12,})", bit("bearer"));
  }
};

const Rules& rules() {
  static const Rules r;
  return r;
}

std::string marker(std::string_view kind, std::string_view secret) {
  std::string hex = base::crypto::Hex(base::crypto::Sha256(secret).substr(0, 2));
  std::string out = "[REDACTED:";
  out += kind;
  out += ':';
  out += hex;
  out += ']';
  return out;
}

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

bool needleAt(std::string_view text, size_t at, const Needle& nd) {
  if (at + nd.text.size() > text.size()) return false;
  for (size_t k = 0; k < nd.text.size(); k++) {
    char c = text[at + k];
    if ((nd.fold ? lower(c) : c) != nd.text[k]) return false;
  }
  return true;
}

// What the block scan compares to find where needles may start: the first two characters of a
// needle and one more that all needles of the lead share, at offset 2 or 3 ("gh?_" covers all of
// GitHub's tokens but one). Leads that differ only in their second character are one lead with two
// choices there ("A[KS]I"). A folded character is compared with 0x20 set, which makes letters
// lower case; a false candidate is dropped by needleAt.
struct Probe {
  char c = 0;
  bool fold = false;
  constexpr bool operator==(const Probe&) const = default;
};
struct Lead {
  Probe first, second, second_or, third;
  size_t third_at = 2;
  unsigned needles = 0;
};
constexpr bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr Probe probeOf(const Needle& nd, size_t k) {
  const bool fold = nd.fold && isLetter(nd.text[k]);
  return {fold ? lower(nd.text[k]) : nd.text[k], fold};
}
constexpr auto kLeadTable = [] {
  std::array<Lead, kNeedleCount> out{};
  size_t count = 0;
  // Needles by their first two characters.
  std::array<unsigned, kNeedleCount> groups{};
  std::array<std::pair<Probe, Probe>, kNeedleCount> heads{};
  size_t ngroups = 0;
  for (size_t i = 0; i < kNeedleCount; i++) {
    std::pair<Probe, Probe> head{probeOf(kNeedles[i], 0), probeOf(kNeedles[i], 1)};
    size_t g = 0;
    while (g < ngroups && heads[g] != head) g++;
    if (g == ngroups) heads[ngroups++] = head;
    groups[g] |= 1u << i;
  }
  auto add = [&](const std::pair<Probe, Probe>& head, Probe third, size_t third_at, unsigned needles) {
    for (size_t l = 0; l < count; l++) {
      Lead& o = out[l];
      if (o.first == head.first && o.third == third && o.third_at == third_at &&
          o.second.fold == head.second.fold &&
          (o.second == head.second || o.second_or == head.second || o.second_or == o.second)) {
        if (o.second != head.second) o.second_or = head.second;
        o.needles |= needles;
        return;
      }
    }
    out[count++] = {head.first, head.second, head.second, third, third_at, needles};
  };
  for (size_t g = 0; g < ngroups; g++) {
    bool placed = false;
    for (size_t at = 2; at <= 3 && !placed; at++) {
      bool shared = true;
      Probe third{};
      bool seen = false;
      for (size_t i = 0; i < kNeedleCount; i++) {
        if (!(groups[g] >> i & 1)) continue;
        if (kNeedles[i].text.size() <= at) {
          shared = false;
          break;
        }
        Probe p = probeOf(kNeedles[i], at);
        if (seen && p != third) shared = false;
        third = p;
        seen = true;
      }
      if (shared) {
        add(heads[g], third, at, groups[g]);
        placed = true;
      }
    }
    // No character shared: a lead per third character.
    for (size_t i = 0; i < kNeedleCount && !placed; i++)
      if (groups[g] >> i & 1) add(heads[g], probeOf(kNeedles[i], 2), 2, 1u << i);
  }
  return std::pair{out, count};
}();
constexpr size_t kLeadCount = kLeadTable.second;
constexpr const std::array<Lead, kNeedleCount>& kLeads = kLeadTable.first;

#if defined(__SSE2__)
// Bit k of the mask set when a needle of lead G may start at byte k of the block; v holds the
// block from offsets 0 to 3, f the same with 0x20 set.
template <size_t G>
inline __m128i leadHits(const __m128i (&v)[4], const __m128i (&f)[4]) {
  constexpr Lead l = kLeads[G];
  auto eq = [&](const Probe& p, size_t k) {
    return _mm_cmpeq_epi8(p.fold ? f[k] : v[k], _mm_set1_epi8(p.c));
  };
  __m128i second = eq(l.second, 1);
  if constexpr (l.second_or != l.second) second = _mm_or_si128(second, eq(l.second_or, 1));
  return _mm_and_si128(_mm_and_si128(eq(l.first, 0), second), eq(l.third, l.third_at));
}
#endif

#if defined(VORN_REDACT_AVX2)
// The same test on 32 bytes at a time, for processors that have AVX2.
template <size_t G>
__attribute__((target("avx2"), always_inline)) inline __m256i leadHits256(const __m256i (&v)[4],
                                                                          const __m256i (&f)[4]) {
  constexpr Lead l = kLeads[G];
  auto eq = [&](const Probe& p, size_t k) __attribute__((target("avx2"), always_inline)) {
    return _mm256_cmpeq_epi8(p.fold ? f[k] : v[k], _mm256_set1_epi8(p.c));
  };
  __m256i second = eq(l.second, 1);
  if constexpr (l.second_or != l.second) second = _mm256_or_si256(second, eq(l.second_or, 1));
  return _mm256_and_si256(_mm256_and_si256(eq(l.first, 0), second), eq(l.third, l.third_at));
}

// Scans the blocks of 32 from i on, as far as they reach; returns where it stopped.
template <class Check>
__attribute__((target("avx2"))) size_t scanLeads256(const char* p, size_t i, size_t n, const unsigned& found,
                                                    Check&& check) {
  const __m256i fold = _mm256_set1_epi8(0x20);
  for (; i + 35 <= n; i += 32) {
    const __m256i v[4] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1)),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 2)),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 3))};
    const __m256i f[4] = {_mm256_or_si256(v[0], fold), _mm256_or_si256(v[1], fold),
                          _mm256_or_si256(v[2], fold), _mm256_or_si256(v[3], fold)};
    __m256i hits[kLeadCount];
    __m256i any = _mm256_setzero_si256();
    [&]<size_t... G>(std::index_sequence<G...>) __attribute__((target("avx2"), always_inline)) {
      ((hits[G] = leadHits256<G>(v, f), any = _mm256_or_si256(any, hits[G])), ...);
    }
    (std::make_index_sequence<kLeadCount>{});
    if (_mm256_testz_si256(any, any)) continue;
    for (size_t g = 0; g < kLeadCount; g++) {
      if ((found & kLeads[g].needles) == kLeads[g].needles) continue;
      unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(hits[g]));
      for (; m; m &= m - 1) check(i + static_cast<size_t>(__builtin_ctz(m)), kLeads[g].needles);
    }
  }
  return i;
}

bool haveAVX2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}
#endif

// The needles that occur in text, as bits of kNeedles.
unsigned presentNeedles(std::string_view text) {
  unsigned found = 0;
  const char* p = text.data();
  const size_t n = text.size();
  auto check = [&](size_t at, unsigned mask) {
    for (unsigned m = mask & ~found; m; m &= m - 1) {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(m));
      if (needleAt(text, at, kNeedles[k])) found |= 1u << k;
    }
  };
  size_t i = 0;
#if defined(VORN_REDACT_AVX2)
  if (haveAVX2()) i = scanLeads256(p, i, n, found, check);
#endif
#if defined(__SSE2__)
  // Positions whose next characters could start a needle, 16 at a time (kLeads). Most blocks
  // have none and cost one test.
  const __m128i fold = _mm_set1_epi8(0x20);
  for (; i + 19 <= n; i += 16) {
    const __m128i v[4] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 3))};
    const __m128i f[4] = {_mm_or_si128(v[0], fold), _mm_or_si128(v[1], fold), _mm_or_si128(v[2], fold),
                          _mm_or_si128(v[3], fold)};
    __m128i hits[kLeadCount];
    __m128i any = _mm_setzero_si128();
    [&]<size_t... G>(std::index_sequence<G...>) {
      ((hits[G] = leadHits<G>(v, f), any = _mm_or_si128(any, hits[G])), ...);
    }
    (std::make_index_sequence<kLeadCount>{});
    if (!_mm_movemask_epi8(any)) continue;
    for (size_t g = 0; g < kLeadCount; g++) {
      if ((found & kLeads[g].needles) == kLeads[g].needles) continue;
      unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hits[g]));
      for (; m; m &= m - 1) check(i + static_cast<size_t>(__builtin_ctz(m)), kLeads[g].needles);
    }
  }
#endif
  const unsigned all = (1u << kNeedleCount) - 1;
  for (; i < n; i++) check(i, all);
  // Case-free matching also folds k with the Kelvin sign and s with the long s.
  if (text.find("\xE2\x84\xAA") != std::string_view::npos)
    found |= bit("key") | bit("cookie") | bit("token:");
  if (text.find("\xC5\xBF") != std::string_view::npos) found |= bit("passw") | bit("secret") | bit("db_pass");
  return found;
}

// When at lies inside a marker (after its "["), the end of that marker; else 0. Markers name
// their kind, which holds words rules look for ("[REDACTED:password:6901]"), so a text redacted
// again would otherwise have its markers redacted.
size_t markerEndAround(std::string_view text, size_t at) {
  constexpr std::string_view kOpen = "[REDACTED:";
  constexpr size_t kLongest = 64;  // longer than any marker
  const size_t from = at > kLongest ? at - kLongest : 0;
  const size_t open = text.substr(from, at - from).rfind(kOpen);
  if (open == std::string_view::npos) return 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto kindChar = [&](char c) { return (c >= 'a' && c <= 'z') || digit(c) || c == '-'; };
  auto hexChar = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  size_t i = from + open + kOpen.size();
  const size_t kind = i;
  while (i < text.size() && kindChar(text[i])) i++;
  if (i == kind || i >= text.size() || text[i] != ':') return 0;
  i++;
  for (size_t k = 0; k < 4; k++, i++)
    if (i >= text.size() || !hexChar(text[i])) return 0;
  if (i >= text.size() || text[i] != ']') return 0;
  return at <= i ? i + 1 : 0;
}

// A secret that is masked already (a marker, or the support report's "[REDACTED]") or a
// documented placeholder stays as it is.
bool leftAlone(std::string_view text, size_t at, size_t size) {
  constexpr std::string_view kMasked = "[REDACTED";
  if (text.substr(at, kMasked.size()) == kMasked) return true;
  return size <= 64 && IsPlaceholderToken(text.substr(at, size));
}

// Replaces every match of one rule; the secret is the rule's captured group when there is one
// and it is not empty, else the whole match. A match that starts inside a marker is none, and
// so is one whose secret is left alone. nullopt when nothing matched.
std::optional<std::string> replaceAll(const Rule& rule, std::string_view text) {
  const RE2& re = *rule.re;
  const int ngroups = std::min(re.NumberOfCapturingGroups(), rule.groups) + 1;
  std::array<re2::StringPiece, 4> m;
  std::optional<std::string> out;
  size_t last = 0, pos = 0;
  re2::StringPiece input(text.data(), text.size());
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, m.data(), ngroups)) {
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    if (size_t past = markerEndAround(text, start)) {
      pos = past;
      continue;
    }
    size_t end = start + m[0].size();
    size_t k = 1;
    while (k + 1 < static_cast<size_t>(ngroups) && m[k].data() == nullptr) k++;
    const re2::StringPiece& g = m[std::min(k, static_cast<size_t>(ngroups - 1))];
    const bool grouped = ngroups > 1 && !g.empty();
    std::string_view secret =
        grouped ? std::string_view(g.data(), g.size()) : std::string_view(m[0].data(), m[0].size());
    if (leftAlone(text, static_cast<size_t>(secret.data() - text.data()), secret.size())) {
      pos = end > start ? end : end + 1;
      continue;
    }
    if (!out) out.emplace().reserve(text.size());
    if (rule.group_only && grouped) {
      // The match around the group is copied as it is.
      size_t gstart = static_cast<size_t>(g.data() - text.data());
      out->append(text.substr(last, gstart - last));
      *out += marker(rule.kind, secret);
      out->append(text.substr(gstart + g.size(), end - gstart - g.size()));
    } else {
      out->append(text.substr(last, start - last));
      *out += marker(rule.kind, secret);
    }
    last = end;
    pos = end > start ? end : end + 1;
  }
  if (out) out->append(text.substr(last));
  return out;
}

// The characters of an entropy candidate: ASCII letters, digits and + / = _ -.
constexpr std::array<uint8_t, 256> kTokenChar = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'A'; c <= 'Z'; c++) t[c] = 1;
  for (int c = 'a'; c <= 'z'; c++) t[c] = 1;
  for (int c = '0'; c <= '9'; c++) t[c] = 1;
  for (char c : std::string_view("+/=_-")) t[static_cast<unsigned char>(c)] = 1;
  return t;
}();

double shannon(std::string_view s) {
  std::array<uint32_t, 256> counts{};
  for (unsigned char c : s) counts[c]++;
  double h = 0, n = static_cast<double>(s.size());
  for (uint32_t c : counts) {
    if (!c) continue;
    double p = c / n;
    h -= p * std::log2(p);
  }
  return h;
}

#if defined(__SSE2__)
// Bit k set when byte k of the 16 is a candidate character.
inline unsigned tokenMask(const char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i x = _mm_or_si128(v, _mm_set1_epi8(0x20));  // folds letters; bytes >= 0x80 stay negative
  __m128i letter =
      _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('a' - 1)), _mm_cmpgt_epi8(_mm_set1_epi8('z' + 1), x));
  __m128i digit =
      _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmpgt_epi8(_mm_set1_epi8('9' + 1), v));
  __m128i other = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('+')), _mm_cmpeq_epi8(v, _mm_set1_epi8('/'))),
      _mm_or_si128(
          _mm_cmpeq_epi8(v, _mm_set1_epi8('=')),
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')), _mm_cmpeq_epi8(v, _mm_set1_epi8('-')))));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), other)));
}
#endif

// The start of the next run of at least `min` candidate characters at or after i, or n.
size_t nextLongRun(const unsigned char* p, size_t i, size_t n, size_t min) {
  size_t run = 0;  // candidate characters just before i
#if defined(__SSE2__)
  while (i + 16 <= n) {
    unsigned m = tokenMask(reinterpret_cast<const char*>(p + i));
    if (m == 0xFFFF) {
      run += 16;
    } else {
      // Runs inside the 16 bytes are too short; only one that reaches a boundary can grow.
      size_t lead = static_cast<size_t>(__builtin_ctz(~m));
      if (run + lead >= min) return i - run;
      run = static_cast<size_t>(__builtin_clz((~m & 0xFFFFu) << 16));
    }
    if (run >= min) return i + 16 - run;
    i += 16;
  }
#endif
  for (; i < n; i++) {
    run = kTokenChar[p[i]] ? run + 1 : 0;
    if (run >= min) return i + 1 - run;
  }
  return n;
}

// Entropy candidates shorter than this are never replaced.
constexpr size_t kEntropyMin = 24;

// Runs of at least 20 token characters are candidates; those of 24 or more with at least 4.2
// bits of entropy per character are replaced.
std::optional<std::string> replaceHighEntropy(std::string_view text) {
  constexpr size_t kMin = kEntropyMin;
  std::optional<std::string> out;
  size_t last = 0, i = 0, n = text.size();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  while ((i = nextLongRun(p, i, n, kMin)) < n) {
    size_t start = i;
    while (i < n && kTokenChar[p[i]]) i++;
    std::string_view cand = text.substr(start, i - start);
    if (shannon(cand) >= 4.2) {
      if (!out) out.emplace().reserve(text.size());
      out->append(text.substr(last, start - last));
      *out += marker("high-entropy", cand);
      last = i;
    }
  }
  if (out) out->append(text.substr(last));
  return out;
}

// No rule, context or entropy candidate matches fewer bytes than this.
constexpr size_t kShortest = 8;
}  // namespace

bool MayChange(std::string_view text) {
  // No shortcut for short texts: a text this one is part of may be longer.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  return presentNeedles(text) != 0 || nextLongRun(p, 0, text.size(), kEntropyMin) < text.size();
}

namespace {

std::optional<std::string> redactChanged(std::string_view in, bool entropy) {
  if (in.size() < kShortest) return std::nullopt;
  std::string cur;
  std::string_view text = in;
  bool changed = false;
  unsigned present = presentNeedles(text);
  for (const auto& rule : rules().rules) {
    if (!(present & rule.needles)) continue;
    auto next = replaceAll(rule, text);
    if (!next) continue;
    cur = std::move(*next);
    text = cur;
    changed = true;
    present = presentNeedles(text);  // what later rules can match, in the new text
  }
  if (entropy)
    if (auto next = replaceHighEntropy(text)) return next;
  if (changed) return cur;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> RedactChanged(std::string_view text) { return redactChanged(text, true); }

std::string RedactForms(std::string_view text) {
  auto out = redactChanged(text, false);
  return out ? std::move(*out) : std::string(text);
}

std::string Marker(std::string_view kind, std::string_view secret) { return marker(kind, secret); }

std::string Redact(std::string_view text) {
  auto out = RedactChanged(text);
  return out ? std::move(*out) : std::string(text);
}

}  // namespace vorn::capture::redact
