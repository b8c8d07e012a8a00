/*
 * Reads the embedding and vector-store settings from environment variables. Two readers share
 * readCommon and then differ: CodeIndexConfigFromEnv reports no errors and adjusts the vector
 * width to the model, while ConfigFromEnv checks the values and returns the first failure. Values
 * are trimmed, and a blank variable counts as unset.
 */
#include "semantic/config.h"

#include <cstdlib>

#include "base/strings.h"

namespace vorn::semantic {
namespace {

using base::TrimSpace;

// getenv gives null for an unset variable, so that case is turned into an empty string before
// trimming.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? TrimSpace(v) : std::string();
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// What a request line may carry: an absolute path, or an absolute URI with a scheme.
Status ParseRequestURI(const std::string& raw) {
  const std::string quoted = base::Quote(raw);
  if (raw.empty()) return Fail("parse " + quoted + ": empty url");
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail("parse " + quoted + ": net/url: invalid control character in URL");
  }
  // A path needs no scheme or host, so "/v1" is accepted here, after the control character check.
  if (raw[0] == '/') return {};
  size_t colon = raw.find(':');
  if (colon == 0) return Fail("parse " + quoted + ": missing protocol scheme");
  if (colon == std::string::npos) return Fail("parse " + quoted + ": invalid URI for request");
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(raw[i], i == 0)) return Fail("parse " + quoted + ": invalid URI for request");
  }
  std::string_view rest = std::string_view(raw).substr(colon + 1);
  if (!rest.starts_with("//")) return {};  // an opaque URI ("mailto:x") is absolute too
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information goes first, so that a colon inside it is not taken for the start of the port.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host contains colons itself, so its port is sought after the bracket:
  // "[::1]:8080" splits into "[::1]" and ":8080".
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail("parse " + quoted + ": missing ']' in host");
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else if (auto pc = host.rfind(':'); pc != std::string_view::npos) {
    port = host.substr(pc);
    host = host.substr(0, pc);
  }
  if (!port.empty()) {
    // port still has its leading colon. Text after a bracket that lacks the colon, as in "[::1]x",
    // fails here, while a lone ":" passes.
    bool digits = port[0] == ':';
    for (size_t i = 1; i < port.size() && digits; ++i) digits = port[i] >= '0' && port[i] <= '9';
    if (!digits) return Fail("parse " + quoted + ": invalid port " + base::Quote(port) + " after host");
  }
  for (char c : host) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
        c == '^' || c == '`') {
      return Fail("parse " + quoted + ": invalid character " + base::Quote(std::string(1, c)) +
                  " in host name");
    }
  }
  return {};
}

// The settings both readers share; the key and the width rules differ.
void readCommon(Config& c) {
  c.OpenAIBaseURL = envOrDefault("VORN_OPENAI_BASE_URL", kDefaultOpenAIBaseURL);
  c.OpenAIEmbeddingModel = envOrDefault("VORN_OPENAI_EMBEDDING_MODEL", kDefaultEmbeddingModel);
  // Can be zero or negative at this point; the two readers deal with that differently.
  c.EmbeddingDimensions = envIntOrDefault("VORN_EMBEDDING_DIMENSIONS", kDefaultEmbeddingDimensions);
  c.TurboPufferAPIKey = envTrimmed("TURBOPUFFER_API_KEY");
  c.TurboPufferBaseURL = envOrDefault("VORN_TPUF_BASE_URL", kDefaultTurboPufferBaseURL);
  c.BatchSize = envIntOrDefault("VORN_SEMANTIC_BATCH_SIZE", defaultBatchSize);
  c.MaxChunkBytes = envIntOrDefault("VORN_SEMANTIC_MAX_CHUNK_BYTES", defaultMaxChunkBytes);
}

}  // namespace

// Returns 0 for a model it does not know. The name must match in case, though blanks around it are
// ignored.
int MaxEmbeddingDimensions(std::string_view model) {
  std::string m = TrimSpace(model);
  if (m == "text-embedding-3-small") return 1536;
  if (m == "text-embedding-3-large") return 3072;
  if (m == "text-embedding-ada-002") return 1536;
  return 0;
}

std::string envOrDefault(const char* name, std::string_view fallback) {
  std::string v = envTrimmed(name);
  return v.empty() ? std::string(fallback) : v;
}

// Text that is not a number, or a number outside 32 bits such as 3000000000, gives the fallback
// instead of a wrapped value. Zero and negative numbers are passed on, so callers must check the
// range.
int envIntOrDefault(const char* name, int fallback) {
  std::string v = envTrimmed(name);
  if (v.empty()) return fallback;
  auto n = base::ParseInt(v);
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return fallback;
  return static_cast<int>(*n);
}

bool truthy(std::string_view text) {
  std::string v = base::ToLower(TrimSpace(text));
  return v == "1" || v == "t" || v == "y" || v == "on" || v == "yes" || v == "true";
}

// Returns a trimmed copy, so the result does not depend on the strings behind the views, which may
// be temporaries of the call.
std::string firstNonEmptyString(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    std::string t = TrimSpace(v);
    if (!t.empty()) return t;
  }
  return "";
}

Config CodeIndexConfigFromEnv() {
  Config c;
  readCommon(c);
  // For a known model the width is forced into its range: text-embedding-3-small with 3072 or 0
  // gets 1536, and 512 stays. For an unknown model the number is left as read.
  int widest = MaxEmbeddingDimensions(c.OpenAIEmbeddingModel);
  if (widest > 0 && (c.EmbeddingDimensions <= 0 || c.EmbeddingDimensions > widest))
    c.EmbeddingDimensions = widest;
  // On by default: only the value 0 turns it off, unlike ConfigFromEnv, which needs a truthy value
  // or a namespace.
  c.Enabled = !base::EqualFold(envTrimmed("VORN_SEMANTIC_INDEX"), "0");
  c.OpenAIAPIKey = firstNonEmptyString({envTrimmed("OPENAI_API_KEY"), envTrimmed("VORN_OPENAI_API_KEY")});
  return c;
}

Status ConfigFromEnv(Config& out) {
  Config c;
  readCommon(c);
  c.TurboPufferNamespace = envTrimmed("VORN_TPUF_NAMESPACE");
  // A namespace is enough to enable indexing, even when the flag is 0.
  c.Enabled = truthy(envTrimmed("VORN_SEMANTIC_INDEX")) || !c.TurboPufferNamespace.empty();
  c.OpenAIAPIKey = envTrimmed("OPENAI_API_KEY");
  // Stored before the checks, so the caller has the values read even when a failure is returned.
  out = c;
  // A disabled configuration is accepted without checks, so missing keys do not matter then.
  if (!c.Enabled) return {};
  if (c.OpenAIAPIKey.empty()) return Fail("OPENAI_API_KEY is required when semantic indexing is enabled");
  if (c.TurboPufferAPIKey.empty())
    return Fail("TURBOPUFFER_API_KEY is required when semantic indexing is enabled");
  if (c.EmbeddingDimensions <= 0) return Fail("VORN_EMBEDDING_DIMENSIONS must be positive");
  if (c.BatchSize <= 0) return Fail("VORN_SEMANTIC_BATCH_SIZE must be positive");
  if (c.MaxChunkBytes <= 0) return Fail("VORN_SEMANTIC_MAX_CHUNK_BYTES must be positive");
  // Trailing slashes are removed for the check only; the stored address keeps them. A value of "/"
  // becomes empty and is refused.
  if (auto st = ParseRequestURI(base::TrimRight(c.OpenAIBaseURL, "/")); !st)
    return Fail(Wrap("VORN_OPENAI_BASE_URL is invalid", st.error()));
  if (auto st = ParseRequestURI(base::TrimRight(c.TurboPufferBaseURL, "/")); !st)
    return Fail(Wrap("VORN_TPUF_BASE_URL is invalid", st.error()));
  // Reached only when the flag enabled indexing, since a namespace would have passed.
  if (c.TurboPufferNamespace.empty())
    return Fail(
        "VORN_TPUF_NAMESPACE is required when VORN_SEMANTIC_INDEX is set; repository indexing resolves its "
        "own "
        "namespace via semantic.NamespaceForRepo");
  return {};
}

}  // namespace vorn::semantic
