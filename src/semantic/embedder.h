#pragma once
// The OpenAI-compatible embeddings client of the code index and the retrievers.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "semantic/config.h"
#include "semantic/repo_identity.h"
#include "semantic/retry.h"

namespace vorn::semantic {

using Vector = std::vector<float>;

class Embedder {
 public:
  virtual ~Embedder() = default;
  // One vector per text, in the texts' order. Safe to call from several threads.
  virtual Result<std::vector<Vector>> Embed(Context ctx, const std::vector<std::string>& texts) = 0;
};

inline constexpr auto kEmbedTimeout = std::chrono::seconds(60);
inline constexpr int embedMaxAttempts = kRetryMaxAttempts;
// Replies are decoded from at most this many bytes: 32 texts of 3072 numbers fit many times over.
inline constexpr size_t kEmbedReplyLimit = 64u << 20;

class OpenAIEmbedder final : public Embedder {
 public:
  OpenAIEmbedder(std::string apiKey, std::string baseURL, std::string model, int dimensions);
  Result<std::vector<Vector>> Embed(Context ctx, const std::vector<std::string>& texts) override;

  const std::string& model() const { return model_; }
  int dimensions() const { return dimensions_; }
  SleepFunc sleep = sleepContext;  // the back-off wait

 private:
  std::string apiKey_;
  std::string baseURL_;
  std::string model_;
  int dimensions_ = 0;
  base::http::Client http_;
};

// From the settings: their key, base URL (trailing "/" removed), model and dimensions.
std::shared_ptr<OpenAIEmbedder> NewOpenAIEmbedder(const Config& settings);

}  // namespace vorn::semantic
