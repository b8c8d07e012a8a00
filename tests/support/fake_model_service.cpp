/*
 * Answers model calls over loopback HTTP with scripted replies and keeps a record of them. The
 * fixed cloud route and the default handler, which cuts the model id out of the path, both feed
 * answer(), which logs the call, checks its signature when a secret is set, picks a rule, waits
 * out the delay and builds the reply. Server threads share the rules, the log and the in-flight
 * counters under one mutex, which is released while an answer is delayed or computed. Signature
 * checking rebuilds the signed text from the request as received. Rules must be in place before
 * the calls they are meant for.
 */
#include "support/fake_model_service.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "base/json.h"

namespace vorn::test {
namespace {

using base::json::Json;

// Two lowercase digits per byte, high nibble first: 0x3c gives "3c". Lowercase matters, since the
// results are compared as strings with hashes and signatures the client sent.
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return Hex(md, sizeof md);
}

// Returns the raw 32-byte MAC, not hex, so that one result can serve as the key of the next call.
// The explicit length keeps zero bytes inside the MAC.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Keeps empty pieces: "/a" gives "" and "a", and an empty string gives one empty piece. The loop
// runs one step past the end so that the last piece is emitted without a trailing separator.
std::vector<std::string> SplitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// RFC 3986 encoding of one path segment, as the signing rules state it.
std::string UriEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Only the unreserved characters stay as they are. A slash would become %2F, so callers split
    // the path first, and a percent sign becomes %25, so an already escaped segment is escaped a
    // second time.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The reply has the shape of a model message with a single text block. The text goes through the
// JSON library, so quotes and newlines in it are escaped.
FakeReply ModelReply(const std::string& model, const std::string& text, const std::string& stop_reason) {
  Json body = {{"model", model},
               {"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
               {"stop_reason", stop_reason}};
  return FakeReply{.status = 200, .body = body.dump(), .headers = {{"Content-Type", "application/json"}}};
}

}  // namespace

// The kind is left at its default, which is kCanned.
ModelAnswer ModelAnswer::Canned(std::string text, std::string stop_reason) {
  ModelAnswer a;
  a.text = std::move(text);
  a.stop_reason = std::move(stop_reason);
  return a;
}
ModelAnswer ModelAnswer::Echo() {
  ModelAnswer a;
  a.kind = Kind::kEcho;
  return a;
}
ModelAnswer ModelAnswer::Status(int status, std::string body) {
  ModelAnswer a;
  a.kind = Kind::kStatus;
  a.status = status;
  a.body = std::move(body);
  return a;
}
ModelAnswer ModelAnswer::Drop() {
  ModelAnswer a;
  a.kind = Kind::kDrop;
  return a;
}
// The delay belongs to this outer answer and is slept before compute runs.
ModelAnswer ModelAnswer::Computed(std::function<ModelAnswer(const ModelCall&)> compute, int delay_ms) {
  ModelAnswer a;
  a.kind = Kind::kComputed;
  a.compute = std::move(compute);
  a.delay_ms = delay_ms;
  return a;
}

FakeModelService::FakeModelService() {
  server_.Route("POST", "/vorn/bedrock/fight", [this](const RecordedRequest& req) {
    auto body = base::json::Parse(req.body);
    // The cloud route carries the model id in the body. A body that is not a JSON object gives "",
    // which only rules for any model can match.
    std::string model = body && body->is_object() ? base::json::StringOr(*body, "model") : "";
    return answer(req, "cloud", model);
  });
  // The model id is part of the path, while routes match exact paths, so direct calls are
  // recognised in the default handler.
  server_.SetDefault([this](const RecordedRequest& req) {
    constexpr std::string_view kPrefix = "/model/", kSuffix = "/invoke";
    const std::string& p = req.path;
    // The length test stops the prefix and suffix from sharing a slash: "/model/invoke" has 13
    // characters and passes both other tests, but the two parts need 14. Without it the length
    // passed to substr below would wrap around.
    if (req.method != "POST" || !p.starts_with(kPrefix) || !p.ends_with(kSuffix) ||
        p.size() < kPrefix.size() + kSuffix.size())
      return FakeReply{.status = 404, .body = "no such route"};
    return answer(req, "direct", p.substr(kPrefix.size(), p.size() - kPrefix.size() - kSuffix.size()));
  });
}

// Rules are appended and the first match wins, so a specific rule has to be added before a general
// one that also covers its calls.
void FakeModelService::On(std::string model, std::string key, ModelAnswer answer) {
  std::lock_guard lock(mu_);
  rules_.push_back({std::move(model), std::move(key), std::move(answer)});
}

void FakeModelService::SetDefault(ModelAnswer answer) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(answer);
}

// An empty secret leaves checking off. Calls on the cloud route are not checked in either case.
void FakeModelService::RequireSigV4(std::string secret_key, std::string region) {
  std::lock_guard lock(mu_);
  secret_ = std::move(secret_key);
  region_ = std::move(region);
}

std::vector<ModelCall> FakeModelService::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeModelService::MaxInFlight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

std::vector<std::string> FakeModelService::SignatureFailures() const {
  std::lock_guard lock(mu_);
  return signature_failures_;
}

FakeReply FakeModelService::answer(const RecordedRequest& req, const std::string& route,
                                   const std::string& model) {
  ModelCall call{.route = route, .model = model, .request = req};
  auto body = base::json::Parse(req.body);
  // Stays an empty object when the user message is not a JSON object, so that only rules with an
  // empty key can match it.
  Json message_keys = Json::object();
  if (body && body->is_object()) {
    call.system = base::json::StringOr(*body, "system");
    call.anthropic_version = base::json::StringOr(*body, "anthropic_version");
    if (auto it = body->find("max_tokens"); it != body->end() && it->is_number_integer())
      call.max_tokens = *it;
    if (auto it = body->find("messages"); it != body->end() && it->is_array() && !it->empty())
      call.input = base::json::StringOr((*it)[0], "content");
    if (auto input = base::json::Parse(call.input); input && input->is_object()) message_keys = *input;
  }

  ModelAnswer chosen;
  {
    std::lock_guard lock(mu_);
    // Recorded before the signature check, so Calls() also lists the calls that are answered with
    // 403.
    calls_.push_back(call);
    // Counts this call in before taking the maximum: with two calls already waiting, the third
    // raises the peak to 3.
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    if (route == "direct" && !secret_.empty()) {
      std::string why = VerifySigV4(req, secret_, region_, "bedrock");
      if (!why.empty()) {
        // This early return skips the decrement after the delay, so the call has to be counted out
        // here.
        in_flight_--;
        signature_failures_.push_back(why);
        return FakeReply{
            .status = 403,
            .body =
                R"({"message":"The request signature we calculated does not match the signature you provided."})"};
      }
    }
    // The fallback stands unless a rule matches. With rules ("", "a") and then ("m", ""), a call
    // to m with {"a":1} takes the first and one with {"b":1} takes the second. The answer is
    // copied, so it can be used after the lock is gone.
    chosen = fallback_;
    for (const auto& r : rules_) {
      if ((r.model.empty() || r.model == model) && (r.key.empty() || message_keys.contains(r.key))) {
        chosen = r.answer;
        break;
      }
    }
  }
  // Slept without the lock, so that other calls can arrive and overlap; MaxInFlight() could not
  // exceed 1 otherwise.
  if (chosen.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(chosen.delay_ms));
  {
    std::lock_guard lock(mu_);
    in_flight_--;
  }
  // Runs outside the lock, so the function may call back into this object, for example Calls(). A
  // delay set on the answer it returns is not slept.
  if (chosen.kind == ModelAnswer::Kind::kComputed) chosen = chosen.compute(call);
  switch (chosen.kind) {
    case ModelAnswer::Kind::kCanned:
      return ModelReply(model, chosen.text, chosen.stop_reason);
    case ModelAnswer::Kind::kEcho:
      return ModelReply(model, call.input, chosen.stop_reason);
    case ModelAnswer::Kind::kStatus:
      return FakeReply{.status = chosen.status, .body = chosen.body};
    case ModelAnswer::Kind::kDrop:
      return FakeReply{.fault = Fault::kCloseConnection};
    case ModelAnswer::Kind::kComputed:
      break;  // a computed answer computes no further
  }
  // Reached when compute returned another computed answer.
  return FakeReply{.status = 500};
}

// Checks run from the cheap and specific to the final signature, so the text returned names the
// first thing that differs rather than just a mismatch.
std::string VerifySigV4(const RecordedRequest& req, std::string_view secret_key, std::string_view region,
                        std::string_view service) {
  const std::string auth = req.Header("Authorization");
  constexpr std::string_view kAlgo = "AWS4-HMAC-SHA256 ";
  if (!auth.starts_with(kAlgo)) return "no AWS4-HMAC-SHA256 authorization";
  std::string credential, signed_names, signature;
  // The parts may come in any order and with spaces after the commas. One that is absent stays
  // empty and fails a later check.
  for (const std::string& part : SplitOn(std::string_view(auth).substr(kAlgo.size()), ',')) {
    std::string p = Trim(part);
    if (p.starts_with("Credential=")) credential = p.substr(11);
    if (p.starts_with("SignedHeaders=")) signed_names = p.substr(14);
    if (p.starts_with("Signature=")) signature = p.substr(10);
  }
  std::vector<std::string> cred = SplitOn(credential, '/');
  // The five parts are key id, date, region, service and terminator. The indexing below relies on
  // this count.
  if (cred.size() != 5) return "malformed credential " + credential;
  const std::string amz_date = req.Header("X-Amz-Date");
  // The form is YYYYMMDDTHHMMSSZ: 16 characters with T at index 8 and Z at 15. The first eight
  // must equal the credential's date.
  if (amz_date.size() != 16 || amz_date[8] != 'T' || amz_date[15] != 'Z') return "bad X-Amz-Date " + amz_date;
  if (cred[1] != amz_date.substr(0, 8)) return "credential date differs from X-Amz-Date";
  if (cred[2] != region) return "credential region " + cred[2];
  if (cred[3] != service) return "credential service " + cred[3];
  if (cred[4] != "aws4_request") return "credential terminator " + cred[4];

  // Computed from the body received, and used again in the canonical request, so a body changed
  // after signing fails here first.
  const std::string payload_hash = Sha256Hex(req.body);
  if (req.Header("X-Amz-Content-Sha256") != payload_hash)
    return "X-Amz-Content-Sha256 is not the body's hash";

  std::vector<std::string> names = SplitOn(signed_names, ';');
  // The comparison is exact, so the signed names have to be listed in lower case.
  auto named = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  for (const char* must : {"host", "x-amz-date", "x-amz-content-sha256", "content-type"}) {
    if (!named(must)) return std::string("unsigned header ") + must;
  }
  if (req.HasHeader("X-Amz-Security-Token") && !named("x-amz-security-token"))
    return "the session token is sent but not signed";
  std::string canonical_headers;
  // Keeps the order of the signed list, since the same list is also hashed as it was sent. The
  // header lookup ignores case.
  for (const std::string& n : names) {
    if (!req.HasHeader(n)) return "signed header " + n + " was not sent";
    canonical_headers += n + ":" + Trim(req.Header(n)) + "\n";
  }

  std::string canonical_uri;
  // A path "/model/a%3Ab/invoke" becomes "/model/a%253Ab/invoke". The empty piece before the
  // leading slash adds nothing, so that slash is not doubled, and a bare "/" ends up empty and is
  // restored below.
  for (const std::string& seg : SplitOn(req.raw_path, '/')) {
    if (!canonical_uri.empty() || !seg.empty()) canonical_uri += "/";
    canonical_uri += UriEncode(seg);
  }
  if (canonical_uri.empty()) canonical_uri = "/";

  // Each canonical header line already ends in a newline, so the one added after them makes the
  // blank line the format requires.
  const std::string canonical_request = req.method + "\n" + canonical_uri + "\n" + req.query + "\n" +
                                        canonical_headers + "\n" + signed_names + "\n" + payload_hash;
  const std::string scope = cred[1] + "/" + cred[2] + "/" + cred[3] + "/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + Sha256Hex(canonical_request);
  // The signing key is a chain over date, region, service and terminator, in that order. Each step
  // is keyed with the raw bytes of the one before, and only the final MAC is turned into hex.
  std::string key = Hmac("AWS4" + std::string(secret_key), cred[1]);
  key = Hmac(key, cred[2]);
  key = Hmac(key, cred[3]);
  key = Hmac(key, "aws4_request");
  std::string mac = Hmac(key, to_sign);
  std::string expected = Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
  if (expected != signature) return "signature " + signature + " is not " + expected;
  return "";
}

}  // namespace vorn::test
