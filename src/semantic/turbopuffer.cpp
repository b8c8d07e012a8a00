/*
 * Writes rows to one namespace of the vector store over HTTP and deletes them again. Upsert checks
 * the whole batch, encodes it once and hands the same body to upsertOnce until it succeeds, fails
 * for good or runs out of attempts. DeleteRows cuts its ids into batches and sends each through
 * doRequest, which does not retry. Both paths take their URL from namespaceURL, send the API key
 * as a bearer token and mask that key in the status text of an error.
 */
#include "semantic/turbopuffer.h"

#include <charconv>
#include <cmath>

#include "base/strings.h"

namespace vorn::semantic {
namespace {

using base::json::Json;

Json filterableString() { return Json{{"type", "string"}, {"filterable", true}}; }

Json fullText(bool stemming) {
  return Json{
      {"type", "string"},
      {"full_text_search", {{"stemming", stemming}, {"remove_stopwords", false}, {"case_sensitive", false}}}};
}

// to_chars without a precision writes the shortest text that reads back as the same float, and
// from_chars parses that text as a double. For 0.1f the text is "0.1", so the result is the double
// 0.1 and not 0.10000000149011612.
Result<double> floatNumber(float f) {
  if (!std::isfinite(f))
    return Fail(std::string("json: unsupported value: ") + (std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf"));
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  // The widened value is the fallback should the text not fit the buffer.
  double d = f;
  if (ec == std::errc()) std::from_chars(buf, end, d);
  return d;
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace

// Stops at the first element that is not finite, so a caller gets the full array or an error.
Result<Json> vectorJSON(const std::vector<float>& vector) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(vector.size());
  for (float f : vector) {
    auto d = floatNumber(f);
    if (!d) return Fail(d.error());
    out.push_back(*d);
  }
  return out;
}

// The vector type carries the dimension count: 3 dimensions give "[3]f32". Prose in text is
// stemmed, while symbol is not, because stemming would fold different identifiers into one.
Json transcriptTurboPufferSchema(int dimensions) {
  Json s = Json::object();
  s["vector"] = Json{{"type", "[" + std::to_string(dimensions) + "]f32"}, {"ann", true}};
  s["text"] = fullText(true);
  s["symbol"] = fullText(false);
  for (const char* n : {"start_line", "end_line"}) s[n] = Json{{"type", "uint"}, {"filterable", true}};
  for (const char* n : {"created_at", "indexed_at"}) s[n] = Json{{"type", "uint"}};
  s["revision_title"] = Json{{"type", "string"}};
  for (const char* n : {"source_kind",    "source_id",  "repo_root",  "branch_name",       "revision_id",
                        "jj_change_id",   "commit_id",  "session_id", "request_id",        "response_id",
                        "agent_tool",     "provider",   "model",      "provenance_status", "org_id",
                        "repo_full_name", "file_path",  "file",       "symbol_name",       "symbol_kind",
                        "package_name",   "chunk_hash", "language",   "doc_type",          "indexed_reason",
                        "head_sha"}) {
    s[n] = filterableString();
  }
  return s;
}

TurboPufferClient::TurboPufferClient(std::string apiKey, std::string baseURL, std::string ns, int dimensions)
    : apiKey_(std::move(apiKey)),
      baseURL_(base::TrimRight(baseURL, "/")),
      namespace_(base::TrimRight(base::TrimLeft(ns, "/"), "/")),
      dimensions_(dimensions),
      http_(base::http::ClientOptions{.timeout = kTurboPufferTimeout}) {}

std::shared_ptr<TurboPufferClient> NewTurboPufferClientForNamespace(const Config& settings,
                                                                    const std::string& ns) {
  return std::make_shared<TurboPufferClient>(settings.TurboPufferAPIKey, settings.TurboPufferBaseURL, ns,
                                             settings.EmbeddingDimensions);
}

std::string TurboPufferClient::namespaceURL() const {
  return baseURL_ + "/v2/namespaces/" + base::http::PathEscape(namespace_);
}

// An empty batch succeeds without a request. Ids and dimensions are checked for the whole batch
// before anything is encoded, so one bad row rejects the batch while nothing of it has been sent.
Status TurboPufferClient::Upsert(Context ctx, const std::vector<VectorRow>& rows) {
  if (rows.empty()) return {};
  for (const auto& row : rows) {
    if (row.ID.empty()) return Fail("turbopuffer row has empty id");
    if (static_cast<int>(row.Vector.size()) != dimensions_)
      return Fail("turbopuffer row " + row.ID + " has vector dimension " + std::to_string(row.Vector.size()) +
                  ", want " + std::to_string(dimensions_));
  }
  Json upserts = Json::array();
  for (const auto& row : rows) {
    // Attributes that are not a JSON object are dropped. The id and the vector are set after the
    // copy, so they replace attributes of the same name.
    Json obj = row.Attributes.is_object() ? row.Attributes : Json::object();
    obj["id"] = row.ID;
    auto vec = vectorJSON(row.Vector);
    if (!vec) return Fail(Wrap("marshal turbopuffer upsert request", vec.error()));
    obj["vector"] = std::move(*vec);
    upserts.push_back(std::move(obj));
  }
  Json req = Json::object();
  req["distance_metric"] = "cosine_distance";
  req["schema"] = transcriptTurboPufferSchema(dimensions_);
  req["upsert_rows"] = std::move(upserts);
  auto body = base::json::Encode(req);
  if (!body) return Fail(Wrap("marshal turbopuffer upsert request", body.error()));

  Status last;
  for (int attempt = 1; attempt <= upsertMaxAttempts; ++attempt) {
    if (attempt > 1) {
      // Four attempts wait 1, 2 and 4 s between them, 7 s at most. When the wait itself fails, its
      // status is returned and the last upload error is dropped.
      if (auto st = sleep(ctx, retryDelay(attempt)); !st) return st;
    }
    bool retry = false;
    last = upsertOnce(ctx, *body, retry);
    // upsertOnce sets retry for a cancelled request as for any other failed exchange, so
    // cancellation has to be tested before retry is looked at.
    if (!last && last.error().IsCancelled()) return Fail(Cancelled());
    if (last || !retry) return last;
  }
  return last;
}

// Makes one attempt. On success retry is left as it was, so the caller clears it beforehand.
Status TurboPufferClient::upsertOnce(Context ctx, const std::string& body, bool& retry) const {
  base::http::Request r;
  r.stop = ctx;
  r.method = "POST";
  r.url = namespaceURL();
  r.headers = {{"Authorization", "Bearer " + apiKey_}, {"Content-Type", "application/json"}};
  r.body = body;
  r.max_response_bytes = 0;  // the reply of an upsert is not read
  // The rows carry the user's code.
  r.same_origin_redirects = true;
  auto resp = http_.Do(r);
  if (!resp) {
    // Without a reply it is unknown whether the rows were stored. Sending them again is fine, as
    // an upsert replaces rows by id.
    retry = true;
    return Fail(Wrap("upsert turbopuffer rows", resp.error()));
  }
  if (isSuccess(resp->status)) return {};
  // Too many requests and server errors may pass with time; a status such as 400 would meet the
  // same body again, so it ends the loop.
  retry = resp->status == 429 || resp->status >= 500;
  return Fail("upsert turbopuffer rows: status " + base::http::MaskSecrets(resp->status_text, {apiKey_}));
}

// 1,200 ids go out as 500, 500 and 200. A failure stops the loop but does not bring back the
// batches already deleted. An empty list sends nothing.
Status TurboPufferClient::DeleteRows(Context ctx, const std::vector<std::string>& ids) {
  for (size_t start = 0; start < ids.size(); start += kDeleteBatchIDs) {
    if (ctx.stop_requested()) return Fail(Wrap("delete turbopuffer rows", Cancelled()));
    size_t end = std::min(ids.size(), start + kDeleteBatchIDs);
    Json req = Json::object();
    req["deletes"] = std::vector<std::string>(ids.begin() + static_cast<ptrdiff_t>(start),
                                              ids.begin() + static_cast<ptrdiff_t>(end));
    auto body = base::json::Encode(req);
    if (!body) return Fail(Wrap("marshal turbopuffer delete request", body.error()));
    if (auto r = doRequest(ctx, "POST", "", &*body); !r)
      return Fail(Wrap("delete turbopuffer rows", r.error()));
  }
  return {};
}

// Makes one attempt. A null body sends neither content nor a content type, and an empty suffix
// addresses the namespace itself.
Result<std::string> TurboPufferClient::doRequest(Context ctx, const std::string& method,
                                                 const std::string& suffix, const std::string* body) const {
  base::http::Request r;
  r.stop = ctx;
  r.method = method;
  r.url = namespaceURL();
  if (!suffix.empty()) r.url += "/" + suffix;
  r.headers = {{"Authorization", "Bearer " + apiKey_}};
  if (body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = *body;
  }
  r.max_response_bytes = kStoreReplyLimit;
  r.larger_reply_fails = true;
  // Only the store itself can delete its rows: a deletion answered by another host did not happen.
  r.same_origin_redirects = true;
  auto resp = http_.Do(r);
  if (!resp) return Fail(resp.error());
  if (!isSuccess(resp->status)) {
    // Masked before the cut, so a key that straddles the cut cannot leave a piece behind.
    std::string text = base::http::MaskSecrets(base::TrimSpace(resp->body), {apiKey_});
    if (text.size() > 500) text.resize(500);
    return Fail("status " + base::http::MaskSecrets(resp->status_text, {apiKey_}) + ": " + text);
  }
  // The body is a member and not a local variable, so without the move it would be copied.
  return std::move(resp->body);
}

}  // namespace vorn::semantic
