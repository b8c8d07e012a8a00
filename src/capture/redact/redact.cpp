#include "capture/redact/redact.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "base/crypto.h"

namespace vorn::capture::redact {
namespace {

struct Rule {
  const char* kind;
  std::unique_ptr<RE2> re;
};

// The built-in rules in the order they apply, then the two keyword contexts.
struct Rules {
  std::vector<Rule> rules;
  RE2::Set any{RE2::Options(), RE2::UNANCHORED};
  bool any_ok = false;

  Rules() {
    const std::pair<const char*, const char*> builtin[] = {
        {"aws-key", R"(AKIA[0-9A-Z]{16})"},
        {"github-token", R"(gh[pousr]_[A-Za-z0-9_]{20,})"},
        {"slack-token", R"(xox[baprs]-[A-Za-z0-9-]{10,})"},
        {"api-key", R"((?i)(?:api|secret)[_-]?key\s*[:=]\s*['"]?([A-Za-z0-9_\-./+=]{12,}))"},
        {"bearer", R"((?i)bearer\s+([A-Za-z0-9_\-.=+/]{12,}))"},
        {"password", R"((?i)(?:password|passwd|pwd)\s*[:=]\s*['"]?([^\s'"]{4,}))"},
        {"private-key", R"(-----BEGIN (?:RSA |EC |OPENSSH )?PRIVATE KEY-----)"},
    };
    const char* contexts[] = {
        // The scheme and the credential after it, not the scheme alone.
        R"((?i)authorization:\s*(?:[A-Za-z][A-Za-z0-9_-]*\s+)?\S+)",
        R"((?i)bearer\s+[A-Za-z0-9_\-.=+/]{12,})",
    };
    for (const auto& [kind, pattern] : builtin) rules.push_back({kind, std::make_unique<RE2>(pattern)});
    for (const char* pattern : contexts) rules.push_back({"bearer", std::make_unique<RE2>(pattern)});
    any_ok = true;
    for (const auto& r : rules)
      if (any.Add(r.re->pattern(), nullptr) < 0) any_ok = false;
    any_ok = any_ok && any.Compile();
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

// Which rules can match text: one pass of the combined automaton. All of them when it gave up.
std::vector<bool> candidates(std::string_view text) {
  const Rules& r = rules();
  std::vector<bool> out(r.rules.size(), !r.any_ok);
  if (!r.any_ok) return out;
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  if (!r.any.Match(text, &hits, &info)) {
    if (info.kind != RE2::Set::kNoError) out.assign(out.size(), true);
    return out;
  }
  for (int i : hits) out[static_cast<size_t>(i)] = true;
  return out;
}

// Replaces every match of one rule; the secret is the captured group when there is one and it
// is not empty, else the whole match. nullopt when nothing matched.
std::optional<std::string> replaceAll(const Rule& rule, std::string_view text) {
  const RE2& re = *rule.re;
  int ngroups = re.NumberOfCapturingGroups() + 1;
  std::array<re2::StringPiece, 2> m;
  std::optional<std::string> out;
  size_t last = 0, pos = 0;
  re2::StringPiece input(text.data(), text.size());
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, m.data(), ngroups)) {
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    size_t end = start + m[0].size();
    std::string_view secret(m[0].data(), m[0].size());
    if (ngroups > 1 && !m[1].empty()) secret = std::string_view(m[1].data(), m[1].size());
    if (!out) out.emplace().reserve(text.size());
    out->append(text.substr(last, start - last));
    *out += marker(rule.kind, secret);
    last = end;
    pos = end > start ? end : end + 1;
  }
  if (out) out->append(text.substr(last));
  return out;
}

bool entropyChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '_' || c == '-';
}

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

// Runs of at least 20 token characters are candidates; those of 24 or more with at least 4.2
// bits of entropy per character are replaced.
std::optional<std::string> replaceHighEntropy(std::string_view text) {
  std::optional<std::string> out;
  size_t last = 0, i = 0, n = text.size();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  while (i < n) {
    if (!entropyChar(p[i])) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < n && entropyChar(p[j])) j++;
    if (j - i >= 24) {
      std::string_view run = text.substr(i, j - i);
      if (shannon(run) >= 4.2) {
        if (!out) out.emplace().reserve(text.size());
        out->append(text.substr(last, i - last));
        *out += marker("high-entropy", run);
        last = j;
      }
    }
    i = j;
  }
  if (out) out->append(text.substr(last));
  return out;
}

// No rule, context or entropy candidate matches fewer bytes than this.
constexpr size_t kShortest = 8;

}  // namespace

std::optional<std::string> RedactChanged(std::string_view in) {
  if (in.size() < kShortest) return std::nullopt;
  const Rules& r = rules();
  std::vector<bool> may = candidates(in);
  std::string cur;
  std::string_view text = in;
  bool changed = false;
  for (size_t k = 0; k < r.rules.size(); k++) {
    if (!may[k]) continue;
    auto next = replaceAll(r.rules[k], text);
    if (!next) continue;
    cur = std::move(*next);
    text = cur;
    changed = true;
    // The text changed, so what the later rules can match is asked again.
    may = candidates(text);
  }
  if (auto next = replaceHighEntropy(text)) return next;
  if (changed) return cur;
  return std::nullopt;
}

std::string Redact(std::string_view text) {
  auto out = RedactChanged(text);
  return out ? std::move(*out) : std::string(text);
}

}  // namespace vorn::capture::redact
