/*
 * Turns a batch of texts into vectors over an OpenAI-style HTTP endpoint, placing each vector by
 * the index in the reply, not by reply order. Embed encodes the request once and posts it up to
 * embedMaxAttempts times: transport errors, status 429 or 5xx and undecodable replies lead to
 * another try, while a cancelled call or another non-2xx status ends it at once. decodeReply turns
 * the body into Entry records. Their count and indexes are checked after the loop, so a mismatch
 * there is not retried.
 */
#include "semantic/embedder.h"

#include "base/json.h"
#include "base/strings.h"

namespace vorn::semantic {
namespace {

using base::json::Json;

struct Entry {
  int64_t index = 0;
  Vector embedding;
};

// The message is copied out first because `e` is moved into the wrapper in the same call. The text
// stays as it was; only the kind changes.
Error retryable(Error e) {
  std::string text = e.message;
  Error r = WrapText(std::move(text), std::move(e));
  r.kind = ErrorKind::kRetryable;
  return r;
}

Result<std::vector<Entry>> decodeReply(const base::http::Response& resp) {
  // A cut reply ends like a stream that stopped early.
  if (resp.truncated) return Fail("unexpected EOF");
  auto doc = base::json::DecodeFirstValue(resp.body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object())
    return Fail("json: cannot unmarshal " + std::string(doc->type_name()) + " into response");
  std::vector<Entry> entries;
  auto data = doc->find("data");
  // A missing or null "data" is an empty list, not a decode error. Embed then fails on the count,
  // since it never sends an empty batch.
  if (data == doc->end() || data->is_null()) return entries;
  if (!data->is_array())
    return Fail("json: cannot unmarshal " + std::string(data->type_name()) + " into data");
  entries.reserve(data->size());
  for (const Json& item : *data) {
    Entry e;
    // A null entry still counts towards the reply's size, with index 0 and no numbers.
    if (item.is_null()) {
      entries.push_back(std::move(e));
      continue;
    }
    if (!item.is_object())
      return Fail("json: cannot unmarshal " + std::string(item.type_name()) + " into data entry");
    if (auto idx = base::json::GetInt(item, "index"); !idx) {
      return Fail(idx.error());
    } else {
      e.index = *idx;
    }
    auto emb = item.find("embedding");
    if (emb != item.end() && !emb->is_null()) {
      if (!emb->is_array())
        return Fail("json: cannot unmarshal " + std::string(emb->type_name()) + " into embedding");
      e.embedding.reserve(emb->size());
      for (const Json& v : *emb) {
        if (!v.is_number())
          return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into float32");
        e.embedding.push_back(static_cast<float>(v.get<double>()));
      }
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

// Trailing slashes are cut because Embed appends "/v1/embeddings", which would otherwise follow a
// double slash.
OpenAIEmbedder::OpenAIEmbedder(std::string apiKey, std::string baseURL, std::string model, int dimensions)
    : apiKey_(std::move(apiKey)),
      baseURL_(base::TrimRight(baseURL, "/")),
      model_(std::move(model)),
      dimensions_(dimensions),
      http_(base::http::ClientOptions{.timeout = kEmbedTimeout}) {}

std::shared_ptr<OpenAIEmbedder> NewOpenAIEmbedder(const Config& settings) {
  return std::make_shared<OpenAIEmbedder>(settings.OpenAIAPIKey, settings.OpenAIBaseURL,
                                          settings.OpenAIEmbeddingModel, settings.EmbeddingDimensions);
}

Result<std::vector<Vector>> OpenAIEmbedder::Embed(Context ctx, const std::vector<std::string>& texts) {
  if (texts.empty()) return std::vector<Vector>{};
  base::json::OJson req = base::json::OJson::object();
  req["model"] = model_;
  req["input"] = texts;
  req["encoding_format"] = "float";
  // Zero means no preference: the field is left out and the endpoint chooses the vector length.
  if (dimensions_ != 0) req["dimensions"] = dimensions_;
  auto body = base::json::Encode(req);
  if (!body) return Fail(Wrap("marshal OpenAI embeddings request", body.error()));

  // A placeholder that each failed attempt overwrites, so the error returned after the loop is
  // that of the last attempt.
  Result<std::vector<Entry>> reply = Fail("no attempt");
  for (int attempt = 1; attempt <= embedMaxAttempts; ++attempt) {
    // Only the second and later attempts wait. A wait that fails ends the call with its own error,
    // not the last attempt's.
    if (attempt > 1) {
      if (auto st = sleep(ctx, retryDelay(attempt)); !st) return Fail(st.error());
    }
    base::http::Request r;
    r.method = "POST";
    r.url = baseURL_ + "/v1/embeddings";
    r.headers = {{"Authorization", "Bearer " + apiKey_}, {"Content-Type", "application/json"}};
    r.body = *body;
    r.max_response_bytes = kEmbedReplyLimit;
    r.same_origin_redirects = true;  // the body is the user's code
    r.stop = ctx;
    auto resp = http_.Do(r);
    if (!resp) {
      // Stopped in flight: the error the back-off wait gives for it.
      if (resp.error().IsCancelled()) return Fail(Cancelled());
      reply = Fail(retryable(Wrap("request OpenAI embeddings", resp.error())));
      continue;
    }
    if (resp->status < 200 || resp->status > 299) {
      Error e =
          Err("request OpenAI embeddings: status " + base::http::MaskSecrets(resp->status_text, {apiKey_}));
      // These states may pass with time. Others, such as 400 or 401, would meet the same request
      // with the same answer.
      if (resp->status == 429 || resp->status >= 500) {
        reply = Fail(retryable(std::move(e)));
        continue;
      }
      return Fail(std::move(e));
    }
    auto decoded = decodeReply(*resp);
    if (!decoded) {
      reply = Fail(retryable(Wrap("decode OpenAI embeddings response", decoded.error())));
      continue;
    }
    reply = std::move(decoded);
    break;
  }
  if (!reply) return Fail(reply.error());

  if (reply->size() != texts.size())
    return Fail("OpenAI embeddings response returned " + std::to_string(reply->size()) + " embeddings for " +
                std::to_string(texts.size()) + " inputs");
  std::vector<Vector> vectors(texts.size());
  for (auto& e : *reply) {
    if (e.index < 0 || e.index >= static_cast<int64_t>(texts.size()))
      return Fail("OpenAI embeddings response has invalid index " + std::to_string(e.index));
    // Entries that arrive with indexes 1, 0 go to slots 1 and 0, so the result follows the order
    // of `texts`.
    vectors[static_cast<size_t>(e.index)] = std::move(e.embedding);
  }
  return vectors;
}

}  // namespace vorn::semantic
