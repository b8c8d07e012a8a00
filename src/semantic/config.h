#pragma once
// Index settings read from the environment: the lenient reader of the code index and the strict
// one of the legacy indexed-context retriever.
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::semantic {

inline constexpr const char* kDefaultOpenAIBaseURL = "https://api.openai.com";
inline constexpr const char* kDefaultTurboPufferBaseURL = "https://gcp-us-central1.turbopuffer.com";
inline constexpr const char* kDefaultEmbeddingModel = "text-embedding-3-small";
inline constexpr int kDefaultEmbeddingDimensions = 1536;
inline constexpr int defaultBatchSize = 64;
inline constexpr int defaultMaxChunkBytes = 12000;

struct Config {
  bool Enabled = false;
  std::string OpenAIAPIKey;
  std::string OpenAIBaseURL;
  std::string OpenAIEmbeddingModel;
  int EmbeddingDimensions = 0;
  std::string TurboPufferAPIKey;
  std::string TurboPufferBaseURL;
  std::string TurboPufferNamespace;
  int BatchSize = 0;
  int MaxChunkBytes = 0;
};

// The widest vectors the model gives; 0 for a model outside the table.
int MaxEmbeddingDimensions(std::string_view model);

// Never fails: blank or unreadable values take their defaults.
Config CodeIndexConfigFromEnv();
// The legacy retriever's settings in `out`, also when a check fails; when enabled, the first
// failing check is the error.
Status ConfigFromEnv(Config& out);

// The trimmed value, or the fallback when it is blank.
std::string envOrDefault(const char* name, std::string_view fallback);
// The trimmed value as a decimal integer (sign allowed), or the fallback.
int envIntOrDefault(const char* name, int fallback);
bool truthy(std::string_view text);
// The first value that is not blank, trimmed; "" when none.
std::string firstNonEmptyString(std::initializer_list<std::string_view> values);

}  // namespace vorn::semantic
