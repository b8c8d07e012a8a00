#pragma once
// A loopback stand-in for the model endpoints a review calls: the Bedrock runtime
// ("POST /model/<id>/invoke") and the cloud model proxy ("POST /vorn/bedrock/fight"). Answers are
// chosen by model id and by the top-level keys of the user message (a JSON object), and are
// canned texts, an echo of the user message, or faults. Direct calls can be made to carry a valid
// Signature Version 4, checked by an implementation of its own.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_server.h"

namespace vorn::test {

struct ModelCall;

struct ModelAnswer {
  enum class Kind { kCanned, kEcho, kStatus, kDrop, kComputed };
  Kind kind = Kind::kCanned;
  std::string text;                      // kCanned: the answer text
  std::string stop_reason = "end_turn";  // kCanned, kEcho
  int status = 200;                      // kStatus: the reply status and raw body
  std::string body;
  int delay_ms = 0;
  std::function<ModelAnswer(const ModelCall&)> compute;  // kComputed: the answer for this call

  static ModelAnswer Canned(std::string text, std::string stop_reason = "end_turn");
  static ModelAnswer Echo();
  static ModelAnswer Status(int status, std::string body);
  static ModelAnswer Drop();  // the connection closes without a reply
  // Chosen per call from what it carries (after this answer's delay).
  static ModelAnswer Computed(std::function<ModelAnswer(const ModelCall&)> compute, int delay_ms = 0);
};

struct ModelCall {
  std::string route;  // "direct" or "cloud"
  std::string model;
  std::string system;
  std::string input;  // the one user message
  int max_tokens = 0;
  std::string anthropic_version;
  RecordedRequest request;
};

class FakeModelService {
 public:
  FakeModelService();

  std::string URL() const { return server_.URL(); }
  FakeServer& Server() { return server_; }

  // Answers calls to `model` ("" any model) whose user message has the top-level key `key`
  // ("" any message). The first matching rule in the order given wins.
  void On(std::string model, std::string key, ModelAnswer answer);
  // When no rule matches; by default a canned answer with no recommendations.
  void SetDefault(ModelAnswer answer);
  // Direct calls whose signature does not verify get 403 "The request signature we calculated
  // does not match the signature you provided."
  void RequireSigV4(std::string secret_key, std::string region);

  std::vector<ModelCall> Calls() const;
  // The most calls that were being answered at the same time.
  int MaxInFlight() const;
  // Why the direct calls' signatures failed, one line per failing call ("" none).
  std::vector<std::string> SignatureFailures() const;

 private:
  FakeReply answer(const RecordedRequest& req, const std::string& route, const std::string& model);

  struct Rule {
    std::string model, key;
    ModelAnswer answer;
  };
  FakeServer server_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  ModelAnswer fallback_ = ModelAnswer::Canned(R"({"recommendations":[]})");
  std::string secret_, region_;
  std::vector<ModelCall> calls_;
  std::vector<std::string> signature_failures_;
  int in_flight_ = 0, max_in_flight_ = 0;
};

// Checks the Signature Version 4 of a received request with OpenSSL directly: the signed header
// names and values as received, the path as received encoded once more, the body's hash, the
// credential scope and the signature. "" when it verifies, else what is wrong.
std::string VerifySigV4(const RecordedRequest& req, std::string_view secret_key, std::string_view region,
                        std::string_view service);

}  // namespace vorn::test
