#pragma once
// How a model call reaches an Anthropic model on AWS Bedrock: straight to the regional runtime
// with the user's AWS keys (requests signed with Signature Version 4 here), or through the cloud
// service's model proxy for a signed-in user. Each call is one HTTP attempt, never retried.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "cloud/client/client.h"
#include "codereview/scan/git_readonly.h"

namespace vorn::codereview {

inline constexpr int defaultReviewMaxOutputTokens = 6000;
inline constexpr size_t kBedrockReplyLimit = 8u << 20;
inline constexpr std::chrono::seconds bedrockDirectTimeout{300};
inline constexpr std::string_view kBedrockAnthropicVersion = "bedrock-2023-05-31";
inline constexpr std::string_view kBedrockService = "bedrock";
inline constexpr std::string_view kDefaultBedrockRegion = "us-west-2";
inline constexpr std::string_view kNoBedrockTransport = "Bedrock reviewer has no transport";

struct bedrockCompletion {
  std::string Text;
  std::string StopReason;
  // The model stopped at the output cap ("max_tokens", trimmed, any case).
  bool truncated() const;
  // The model declined to answer ("refusal", trimmed, any case).
  bool refused() const;
};

class bedrockTransport {
 public:
  virtual ~bedrockTransport() = default;
  // One model call: the system prompt, one user message holding input, and the output cap
  // (defaultReviewMaxOutputTokens when 0 or less). `body`: what prepareBody gave for the same
  // system, input and cap, or empty to build it here.
  virtual Result<bedrockCompletion> complete(const Context& ctx, std::string_view model,
                                             std::string_view system, std::string_view input,
                                             int maxOutputTokens, std::string_view body = {}) const = 0;
  // The request body of such a call, for a route that can send one made ahead of the call (the
  // same for every model); "" for one that cannot.
  virtual std::string prepareBody(std::string_view system, std::string_view input, int maxOutputTokens) const;
  // The route as the report shows it.
  virtual std::string detail() const = 0;
  // A text built from a reply, without the secrets the route's requests carry: at least the
  // values of "Credential=", "Signature=" and an X-Amz-Security-Token header.
  virtual std::string maskSecrets(std::string_view text) const;
};

struct bedrockCredentials {
  std::string accessKey;
  std::string secretKey;
  std::string sessionToken;
  std::string region;
};

class directBedrockTransport final : public bedrockTransport {
 public:
  std::string region;  // "us-west-2" when blank
  std::string accessKey;
  std::string secretKey;
  std::string sessionToken;
  // Scheme and authority of the runtime endpoint; the region's public endpoint unless
  // VORN_BEDROCK_RUNTIME_URL was set when the transport was made.
  std::string endpoint;
  std::shared_ptr<const base::http::Client> client;  // absent: a fresh 300 s client per call

  Result<bedrockCompletion> complete(const Context& ctx, std::string_view model, std::string_view system,
                                     std::string_view input, int maxOutputTokens,
                                     std::string_view body = {}) const override;
  std::string prepareBody(std::string_view system, std::string_view input,
                          int maxOutputTokens) const override;
  std::string detail() const override;
  std::string maskSecrets(std::string_view text) const override;

  // The request of one call, signed at `now`.
  Result<base::http::Request> newSignedRequest(std::string_view model, const std::string& body,
                                               std::time_t now) const;

 private:
  Result<bedrockCompletion> call(const Context& ctx, std::string_view model, std::string_view system,
                                 std::string_view input, int maxOutputTokens,
                                 std::string_view prepared) const;
};

class cloudBedrockTransport final : public bedrockTransport {
 public:
  std::shared_ptr<const cloud::Client> client;  // shared by every transport of one plan
  std::string url;                              // only for detail()

  Result<bedrockCompletion> complete(const Context& ctx, std::string_view model, std::string_view system,
                                     std::string_view input, int maxOutputTokens,
                                     std::string_view body = {}) const override;
  std::string detail() const override;
};

struct bedrockTransportPlan {
  std::string Kind;  // "direct" or "cloud"
  bedrockCredentials creds;
  std::shared_ptr<const cloud::Client> client;
  std::string cloudURL;
  std::shared_ptr<const bedrockTransport> newTransport() const;
};

std::shared_ptr<directBedrockTransport> newDirectBedrockTransport(std::string accessKey,
                                                                  std::string secretKey,
                                                                  std::string sessionToken,
                                                                  std::string region);

// The route of every model caller; an error when there is none (no AWS keys and no cloud
// sign-in) or when the AWS region is not a region name.
Result<bedrockTransportPlan> resolveBedrockTransportPlan();
Result<bedrockCredentials> bedrockCredentialsFromEnv();
// AWS_REGION, AWS_DEFAULT_REGION, "us-west-2": the first not blank, trimmed.
std::string bedrockRegionFromEnv();
// Lower-case letters, digits and "-" only: the region becomes part of the endpoint host.
bool validBedrockRegion(std::string_view region);
// "https://bedrock-runtime.<region>.amazonaws.com", or VORN_BEDROCK_RUNTIME_URL without its
// trailing "/".
std::string bedrockRuntimeEndpoint(std::string_view region);

// Inference-profile form of a model id ("anthropic.x" → "us.anthropic.x", "claude-x" →
// "us.anthropic.claude-x"); ids with a region prefix or an ARN unchanged.
std::string normalizeBedrockModelID(std::string_view model);

// ---- steps of the direct call, exposed for tests ----
Result<std::string> bedrockRequestPayload(std::string_view system, std::string_view input,
                                          int maxOutputTokens);
std::string bedrockRequestPath(std::string_view model);    // escaped once: the wire path
std::string bedrockCanonicalPath(std::string_view model);  // escaped twice: the signed path
// Keeps A-Z a-z 0-9 - . _ ~; every other byte becomes %XX (upper-case hex).
std::string awsEscapePathSegment(std::string_view segment);
std::string hexSHA256(std::string_view data);
std::string hmacSHA256(std::string_view key, std::string_view data);
struct signedHeader {
  std::string name;  // lower case
  std::string value;
};
std::string bedrockCanonicalRequest(std::string_view method, std::string_view canonicalURI,
                                    const std::vector<signedHeader>& headers, std::string_view payloadHash);
// Adds X-Amz-Date, X-Amz-Content-Sha256, X-Amz-Security-Token (with a session token) and
// Authorization to the request.
Status signV4(base::http::Request& request, std::string_view host, std::string_view canonicalURI,
              std::string_view body, std::time_t now, const bedrockCredentials& creds);

// The text without the signed request's secrets: the keys and token of `creds` (as
// base::http::MaskSecrets finds them) and the values of "Credential=", "Signature=" and an
// X-Amz-Security-Token header, whoever's they are; also where the text has them JSON-escaped
// ("\u003d", "\/", "\u002b") or form-encoded.
std::string maskSignedRequestSecrets(std::string_view text, const bedrockCredentials& creds);
// The error with every text of its chain passed through the transport's maskSecrets, then
// through the secret catalogue: an endpoint's error quotes what it was sent or holds.
Error maskBedrockError(Error err, const bedrockTransport* transport);
// A text a model wrote, as it is decoded: without any secret the catalogue knows, before a
// report, a pull request or a later model sees it.
std::string redactModelText(std::string_view text);
void redactModelTexts(std::vector<std::string>& texts);
// The explanation of a non-2xx direct reply.
Error describeBedrockFailure(int statusCode, std::string_view status, std::string_view body,
                             std::string_view model, std::string_view region);
// What a caller's answer carries, for the texts below: the judge's verdicts, the review's
// findings, the adjudicator's same-defect answers.
std::string unreadAnswerPart(std::string_view label);
// "<label> response stopped at the <cap>-token output cap before its JSON was complete, so no
// <part> could be read (...)".
Error describeTruncatedCompletion(std::string_view label, int cap, Error err);
// "<label> model refused to answer (stop reason refusal), so no <part> could be read (...)".
Error describeRefusedCompletion(std::string_view label, Error err);
// A completion whose answer could not be read, told as what happened: cut at the output cap,
// refused, or the decoding error itself.
Error describeUnreadCompletion(const bedrockCompletion& completion, std::string_view label, int cap,
                               Error err);
// How to ask for fewer model calls at once, naming the variable and its value now.
std::string lowerConcurrencyAdvice();

// The compact JSON of a model input. An input that cannot be encoded fails the call: it is never
// sent as "{}".
Result<std::string> mustJSON(const base::json::OJson& value);

// The score of one candidate object (its top-level members); 0 means "not an answer".
using answerScore = std::function<int(const base::json::Json& object)>;
// The best-scoring complete JSON object in a chatty reply, as text; "" when none scores or when
// stopped. Time grows with the reply's length, whatever braces it holds.
std::string pickAnsweringJSONObject(std::string_view content, const answerScore& score,
                                    std::stop_token stop = {});
// Whether a reply in which no answer object was found is prose: it does not open with a JSON
// object (after blanks and a code fence), so it is no answer cut short or mistyped.
bool answeredProse(std::string_view content);
// The text for such a reply, "the model answered prose, not JSON".
inline constexpr std::string_view kAnsweredProse = "the model answered prose, not JSON";

}  // namespace vorn::codereview
