#pragma once
// The writer of code rows into the vector store's namespace (REST version 2).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "semantic/code_rows.h"
#include "semantic/config.h"
#include "semantic/repo_identity.h"
#include "semantic/retry.h"

namespace vorn::semantic {

class CodeVectorStore {
 public:
  virtual ~CodeVectorStore() = default;
  // Both are safe to call from several threads.
  virtual Status DeleteRows(Context ctx, const std::vector<std::string>& ids) = 0;
  virtual Status Upsert(Context ctx, const std::vector<VectorRow>& rows) = 0;
};

inline constexpr auto kTurboPufferTimeout = std::chrono::seconds(120);
inline constexpr int upsertMaxAttempts = kRetryMaxAttempts;
inline constexpr size_t kDeleteBatchIDs = 500;
inline constexpr size_t kStoreReplyLimit = 8u << 20;

// The vector as JSON numbers, each the shortest decimal form of its 32-bit float (the body carries
// "0.1", not the 17 digits of the widened double); NaN and infinities fail as an encoder would.
Result<base::json::Json> vectorJSON(const std::vector<float>& vector);

// The attribute schema of a namespace, sent with every upsert.
base::json::Json transcriptTurboPufferSchema(int dimensions);

class TurboPufferClient final : public CodeVectorStore {
 public:
  TurboPufferClient(std::string apiKey, std::string baseURL, std::string ns, int dimensions);
  Status DeleteRows(Context ctx, const std::vector<std::string>& ids) override;
  Status Upsert(Context ctx, const std::vector<VectorRow>& rows) override;
  const std::string& Namespace() const { return namespace_; }

  SleepFunc sleep = sleepContext;  // the back-off wait

 private:
  std::string namespaceURL() const;
  Status upsertOnce(Context ctx, const std::string& body, bool& retry) const;
  // POST/GET to the namespace (and "/suffix"); the reply bytes of a 2xx status.
  Result<std::string> doRequest(Context ctx, const std::string& method, const std::string& suffix,
                                const std::string* body) const;

  std::string apiKey_;
  std::string baseURL_;
  std::string namespace_;
  int dimensions_ = 0;
  base::http::Client http_;
};

// Bound to the namespace ("/" trimmed from both ends) with the settings' key, base URL (trailing
// "/" removed) and dimensions.
std::shared_ptr<TurboPufferClient> NewTurboPufferClientForNamespace(const Config& settings,
                                                                    const std::string& ns);

}  // namespace vorn::semantic
