#include "support/fake_index_services.h"

#include <algorithm>

#include "base/crypto.h"

namespace vorn::test {
namespace {

using base::json::Json;

FakeReply JSONReply(const Json& body) {
  FakeReply r;
  r.body = body.dump();
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

FakeReply TextReply(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

bool PopScript(std::vector<FakeReply>& script, FakeReply& out) {
  if (script.empty()) return false;
  out = script.front();
  script.erase(script.begin());
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

FakeIndexServices::FakeIndexServices() {
  server_.Route("POST", "/v1/embeddings", [this](const RecordedRequest& r) { return embeddings(r); });
  server_.SetDefault([this](const RecordedRequest& r) { return store(r); });
}

std::vector<std::pair<std::string, std::string>> FakeIndexServices::Env() const {
  return {{"OPENAI_API_KEY", "sk-fake-openai"},
          {"TURBOPUFFER_API_KEY", "tpuf-fake-key"},
          {"VORN_OPENAI_BASE_URL", URL()},
          {"VORN_TPUF_BASE_URL", URL()}};
}

std::vector<float> FakeIndexServices::VectorFor(const std::string& text, int dimensions) {
  std::vector<float> v;
  v.reserve(static_cast<size_t>(dimensions));
  std::string block;
  for (int i = 0; i < dimensions; ++i) {
    if (i % 32 == 0) block = base::crypto::Sha256(text + "#" + std::to_string(i / 32));
    auto b = static_cast<unsigned char>(block[static_cast<size_t>(i % 32)]);
    v.push_back((static_cast<float>(b) - 127.5f) / 128.0f);
  }
  return v;
}

void FakeIndexServices::ScriptEmbeddings(std::vector<FakeReply> replies) {
  std::lock_guard lock(mu_);
  script_embed_ = std::move(replies);
}
void FakeIndexServices::ScriptUpserts(std::vector<FakeReply> replies) {
  std::lock_guard lock(mu_);
  script_upsert_ = std::move(replies);
}
void FakeIndexServices::ScriptDeletes(std::vector<FakeReply> replies) {
  std::lock_guard lock(mu_);
  script_delete_ = std::move(replies);
}
void FakeIndexServices::ReverseEmbeddingOrder(bool on) {
  std::lock_guard lock(mu_);
  reverse_ = on;
}

FakeReply FakeIndexServices::embeddings(const RecordedRequest& req) {
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return TextReply(400, "bad json");
  std::vector<std::string> inputs;
  if (body.contains("input") && body["input"].is_array()) {
    for (const auto& t : body["input"]) inputs.push_back(t.is_string() ? t.get<std::string>() : "");
  }
  int dims = body.contains("dimensions") && body["dimensions"].is_number_integer() ? body["dimensions"].get<int>() : 1536;
  std::lock_guard lock(mu_);
  embedded_.push_back(inputs);
  FakeReply scripted;
  if (PopScript(script_embed_, scripted)) return scripted;
  Json data = Json::array();
  for (size_t i = 0; i < inputs.size(); ++i) {
    data.push_back(Json{{"object", "embedding"}, {"index", i}, {"embedding", VectorFor(inputs[i], dims)}});
  }
  if (reverse_) std::reverse(data.begin(), data.end());
  return JSONReply(Json{{"object", "list"}, {"data", data}, {"model", body.value("model", "")}});
}

FakeReply FakeIndexServices::store(const RecordedRequest& req) {
  constexpr std::string_view prefix = "/v2/namespaces/";
  std::string_view raw = req.raw_path;
  if (!raw.starts_with(prefix)) return TextReply(404, "not found");
  raw.remove_prefix(prefix.size());
  std::string_view segment = raw.substr(0, raw.find('/'));
  std::string ns = PercentDecode(segment);
  std::string suffix = segment.size() < raw.size() ? std::string(raw.substr(segment.size() + 1)) : "";

  std::lock_guard lock(mu_);
  raw_namespaces_.emplace_back(segment);
  if (req.method != "POST" || !suffix.empty()) return TextReply(404, "not found");
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return TextReply(400, "bad json");
  FakeReply scripted;
  if (body.contains("upsert_rows")) {
    std::vector<std::string> ids;
    for (const auto& row : body["upsert_rows"]) ids.push_back(row.value("id", ""));
    upserted_.push_back(ids);
    if (PopScript(script_upsert_, scripted)) return scripted;
    for (const auto& row : body["upsert_rows"]) rows_[ns][row.value("id", "")] = row;
    schemas_[ns] = body.value("schema", Json());
    return JSONReply(Json{{"status", "OK"}, {"rows_affected", ids.size()}});
  }
  if (body.contains("deletes")) {
    std::vector<std::string> ids;
    for (const auto& id : body["deletes"]) ids.push_back(id.is_string() ? id.get<std::string>() : "");
    deleted_.push_back(ids);
    if (PopScript(script_delete_, scripted)) return scripted;
    auto& rows = rows_[ns];
    for (const auto& id : ids) rows.erase(id);
    return JSONReply(Json{{"status", "OK"}, {"rows_affected", ids.size()}});
  }
  return TextReply(400, "nothing to write");
}

std::map<std::string, Json> FakeIndexServices::Rows(const std::string& ns) const {
  std::lock_guard lock(mu_);
  auto it = rows_.find(ns);
  return it == rows_.end() ? std::map<std::string, Json>{} : it->second;
}

std::vector<std::string> FakeIndexServices::Namespaces() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [ns, rows] : rows_) out.push_back(ns);
  return out;
}

Json FakeIndexServices::Schema(const std::string& ns) const {
  std::lock_guard lock(mu_);
  auto it = schemas_.find(ns);
  return it == schemas_.end() ? Json() : it->second;
}

std::vector<std::vector<std::string>> FakeIndexServices::EmbeddedInputs() const {
  std::lock_guard lock(mu_);
  return embedded_;
}
std::vector<std::vector<std::string>> FakeIndexServices::UpsertedIDs() const {
  std::lock_guard lock(mu_);
  return upserted_;
}
std::vector<std::vector<std::string>> FakeIndexServices::DeletedIDs() const {
  std::lock_guard lock(mu_);
  return deleted_;
}
std::vector<std::string> FakeIndexServices::RawNamespaces() const {
  std::lock_guard lock(mu_);
  return raw_namespaces_;
}

}  // namespace vorn::test
