/*
 * Imitates an embeddings API and a vector store behind one HTTP server, keeping namespaces, rows
 * and schemas in memory. Embedding requests have their own route and everything else falls to the
 * store handler, which picks the namespace out of the path and goes on to metadata, query, upsert
 * or delete. Handlers note the request first, then answer with the next scripted reply if one is
 * queued, and otherwise compute a real result. One mutex covers all of this state, since tests
 * read and script it while requests are being served.
 */
#include "support/fake_index_services.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <set>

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

// Replies are used up in order, one per request; when none is left, out is untouched and the
// caller computes its own answer.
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

// Decodes %2F to a slash, while a malformed or cut-off escape such as %zz or a final %2 is kept as
// it stands.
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

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The blank added to the text flushes the last word. "Foo_bar, baz baz" gives foo_bar and baz, so
// repeats count once.
std::set<std::string> Words(const std::string& text) {
  std::set<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      out.insert(word);
      word.clear();
    }
  }
  return out;
}

// Evaluates a filter tree: ["And", [...]] and ["Or", [...]] recurse, and a leaf is [attribute,
// comparison, value]. An empty And matches and an empty Or does not. Filters of another shape, and
// comparisons not handled below, let the row through.
bool Matches(const Json& filter, const Json& row) {
  if (!filter.is_array() || filter.size() < 2) return true;
  const std::string op = filter[0].is_string() ? filter[0].get<std::string>() : "";
  if ((op == "And" || op == "Or") && filter[1].is_array()) {
    for (const auto& c : filter[1]) {
      bool m = Matches(c, row);
      if (op == "And" && !m) return false;
      if (op == "Or" && m) return true;
    }
    return op == "And";
  }
  if (filter.size() != 3) return true;
  const std::string attr = filter[0].get<std::string>();
  const std::string cmp = filter[1].get<std::string>();
  const Json& want = filter[2];
  // A missing attribute reads as null, so NotEq against a real value holds for rows that lack it.
  const Json value = row.contains(attr) ? row[attr] : Json();
  if (cmp == "Eq") return value == want;
  if (cmp == "NotEq") return value != want;
  if (cmp == "In") return want.is_array() && std::find(want.begin(), want.end(), value) != want.end();
  if (cmp == "ContainsAny") {
    if (!value.is_array() || !want.is_array()) return false;
    for (const auto& v : value)
      if (std::find(want.begin(), want.end(), v) != want.end()) return true;
    return false;
  }
  return true;
}

// Returns -2, which no cosine can reach, when the vectors are missing, differ in length or have no
// magnitude. For (3,4) and (4,3) the result is 24 / sqrt(25 * 25) = 0.96.
double Cosine(const Json& a, const Json& b) {
  if (!a.is_array() || !b.is_array() || a.size() != b.size() || a.empty()) return -2;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    double x = a[i].get<double>(), y = b[i].get<double>();
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  return na == 0 || nb == 0 ? -2 : dot / std::sqrt(na * nb);
}

// Accepts both forms of the limit, 5 and {"total": 5}, and falls back to 10.
int LegLimit(const Json& leg) {
  const Json& l = leg.contains("limit") ? leg["limit"] : Json();
  if (l.is_number_integer()) return l.get<int>();
  if (l.is_object() && l.contains("total")) return l["total"].get<int>();
  return 10;
}

// The ids of the rows one leg ranks, best first.
std::vector<std::string> RankLeg(const Json& leg, const std::map<std::string, Json>& rows) {
  std::vector<std::pair<double, std::string>> scored;
  const Json& rank = leg.contains("rank_by") ? leg["rank_by"] : Json();
  if (!rank.is_array() || rank.size() != 3) return {};
  const std::string field = rank[0].get<std::string>(), how = rank[1].get<std::string>();
  const Json filters = leg.contains("filters") ? leg["filters"] : Json();
  for (const auto& [id, row] : rows) {
    if (!filters.is_null() && !Matches(filters, row)) continue;
    double score = 0;
    // The text score is the number of distinct query words found in the field: "read file" against
    // "File reader" scores 1, because only whole words count. Rows that share no word are left
    // out.
    if (how == "BM25") {
      if (!row.contains(field) || !row[field].is_string()) continue;
      auto have = Words(row[field].get<std::string>());
      for (const auto& w : Words(rank[2].get<std::string>())) score += have.contains(w) ? 1 : 0;
      if (score == 0) continue;
    } else {
      // Any other ranking method compares with the row's "vector", whatever field was named; the
      // -2 from Cosine drops rows that cannot be compared.
      score = Cosine(rank[2], row.contains("vector") ? row["vector"] : Json());
      if (score < -1) continue;
    }
    scored.emplace_back(score, id);
  }
  // Rows were visited in id order, and the stable sort keeps that order among equal scores, so
  // results are repeatable.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (const auto& [score, id] : scored) {
    if (static_cast<int>(out.size()) >= LegLimit(leg)) break;
    out.push_back(id);
  }
  return out;
}

// A list of attributes returns those the row has, plus its id, and may ask for the vector. Any
// other value returns the whole row without its vector.
Json Project(const Json& row, const Json& include) {
  Json out = Json::object();
  if (include.is_array()) {
    if (row.contains("id")) out["id"] = row["id"];
    for (const auto& a : include)
      if (a.is_string() && row.contains(a.get<std::string>()))
        out[a.get<std::string>()] = row[a.get<std::string>()];
    return out;
  }
  for (const auto& [k, v] : row.items())
    if (k != "vector") out[k] = v;
  return out;
}

}  // namespace

FakeIndexServices::FakeIndexServices() {
  server_.Route("POST", "/v1/embeddings", [this](const RecordedRequest& r) { return embeddings(r); });
  server_.SetDefault([this](const RecordedRequest& r) { return store(r); });
}

// Both base URLs lead to the same server; the request path decides which service answers.
std::vector<std::pair<std::string, std::string>> FakeIndexServices::Env() const {
  return {{"OPENAI_API_KEY", "sk-fake-openai"},
          {"TURBOPUFFER_API_KEY", "tpuf-fake-key"},
          {"VORN_OPENAI_BASE_URL", URL()},
          {"VORN_TPUF_BASE_URL", URL()}};
}

// Derives a repeatable vector from the text, so equal texts get equal vectors. Every 32 components
// use a new hash of the text and block number: with 40 dimensions, components 0 to 31 come from
// "text#0" and 32 to 39 from "text#1".
std::vector<float> FakeIndexServices::VectorFor(const std::string& text, int dimensions) {
  std::vector<float> v;
  v.reserve(static_cast<size_t>(dimensions));
  std::string block;
  for (int i = 0; i < dimensions; ++i) {
    if (i % 32 == 0) block = base::crypto::Sha256(text + "#" + std::to_string(i / 32));
    auto b = static_cast<unsigned char>(block[static_cast<size_t>(i % 32)]);
    // Maps a byte to between -0.996 and 0.996. No byte gives exactly 0, so the vector always has a
    // magnitude for Cosine to divide by.
    v.push_back((static_cast<float>(b) - 127.5f) / 128.0f);
  }
  return v;
}

// Replaces the replies still queued instead of adding to them, as the other Script methods do; an
// empty list brings back computed answers.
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

// Answers with one vector per input. Entries that are not strings are embedded as empty text,
// which keeps the indexes in line with the request.
FakeReply FakeIndexServices::embeddings(const RecordedRequest& req) {
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return TextReply(400, "bad json");
  std::vector<std::string> inputs;
  if (body.contains("input") && body["input"].is_array()) {
    for (const auto& t : body["input"]) inputs.push_back(t.is_string() ? t.get<std::string>() : "");
  }
  int dims = body.contains("dimensions") && body["dimensions"].is_number_integer()
                 ? body["dimensions"].get<int>()
                 : 1536;
  std::lock_guard lock(mu_);
  // Recorded before the script is consulted, so attempts answered with a scripted failure show up
  // in EmbeddedInputs too.
  embedded_.push_back(inputs);
  FakeReply scripted;
  if (PopScript(script_embed_, scripted)) return scripted;
  Json data = Json::array();
  for (size_t i = 0; i < inputs.size(); ++i) {
    data.push_back(Json{{"object", "embedding"}, {"index", i}, {"embedding", VectorFor(inputs[i], dims)}});
  }
  // Only the array order changes; each item keeps its original "index", so a client has to pair
  // vectors by index and not by position.
  if (reverse_) std::reverse(data.begin(), data.end());
  return JSONReply(Json{{"object", "list"}, {"data", data}, {"model", body.value("model", "")}});
}

// Splits the path while it is still encoded, so an escaped slash stays inside the name:
// /v2/namespaces/a%2Fb/query gives the namespace a/b and the suffix query. An empty suffix means a
// write.
FakeReply FakeIndexServices::store(const RecordedRequest& req) {
  constexpr std::string_view prefix = "/v2/namespaces/";
  std::string_view raw = req.raw_path;
  if (!raw.starts_with(prefix)) return TextReply(404, "not found");
  raw.remove_prefix(prefix.size());
  std::string_view segment = raw.substr(0, raw.find('/'));
  std::string ns = PercentDecode(segment);
  std::string suffix = segment.size() < raw.size() ? std::string(raw.substr(segment.size() + 1)) : "";

  // Held until the reply is built; metadata() and query() rely on it and take no lock themselves.
  std::lock_guard lock(mu_);
  raw_namespaces_.emplace_back(segment);
  if (req.method == "GET" && suffix == "metadata") return metadata(ns);
  if (req.method != "POST" || (!suffix.empty() && suffix != "query")) return TextReply(404, "not found");
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return TextReply(400, "bad json");
  if (suffix == "query") return query(ns, body);
  FakeReply scripted;
  // Upserts are looked for first, so a body that also has deletes only gets its upserts applied.
  if (body.contains("upsert_rows")) {
    std::vector<std::string> ids;
    for (const auto& row : body["upsert_rows"]) ids.push_back(row.value("id", ""));
    upserted_.push_back(ids);
    // A scripted reply returns before anything is stored, so a scripted failure leaves the rows as
    // they were.
    if (PopScript(script_upsert_, scripted)) return scripted;
    // A row replaces the stored one with the same id as a whole; attributes are not merged.
    for (const auto& row : body["upsert_rows"]) rows_[ns][row.value("id", "")] = row;
    // The schema is replaced on each write as well, and becomes null when the body has none.
    schemas_[ns] = body.value("schema", Json());
    written_at_[ns] = Now();
    return JSONReply(Json{{"status", "OK"}, {"rows_affected", ids.size()}});
  }
  if (body.contains("deletes")) {
    std::vector<std::string> ids;
    for (const auto& id : body["deletes"]) ids.push_back(id.is_string() ? id.get<std::string>() : "");
    deleted_.push_back(ids);
    if (PopScript(script_delete_, scripted)) return scripted;
    auto& rows = rows_[ns];
    for (const auto& id : ids) rows.erase(id);
    // The count is of ids asked for, whether or not a row existed.
    return JSONReply(Json{{"status", "OK"}, {"rows_affected", ids.size()}});
  }
  return TextReply(400, "nothing to write");
}

FakeReply FakeIndexServices::metadata(const std::string& ns) {
  metadata_requests_[ns]++;
  FakeReply scripted;
  if (PopScript(script_metadata_[ns], scripted)) return scripted;
  // This check has to come before the lookups below, because operator[] would create the namespace
  // it asks about.
  if (!rows_.contains(ns) && !schemas_.contains(ns))
    return TextReply(404, R"({"error":"namespace not found"})");
  Json schema = schemas_[ns].is_object() ? schemas_[ns] : Json::object();
  // A time set through SetLastWrite wins over the recorded one; an empty one leaves last_write_at
  // out of the reply.
  std::string written = last_write_.contains(ns) ? last_write_[ns] : written_at_[ns];
  Json reply{{"schema", schema}, {"approx_row_count", rows_[ns].size()}};
  if (!written.empty()) reply["last_write_at"] = written;
  return JSONReply(reply);
}

FakeReply FakeIndexServices::query(const std::string& ns, const Json& body) {
  queries_[ns].push_back(body);
  FakeReply scripted;
  if (PopScript(script_query_[ns], scripted)) return scripted;
  if (!rows_.contains(ns)) return TextReply(404, R"({"error":"namespace not found"})");
  const auto& rows = rows_[ns];
  std::vector<Json> legs;
  // A body without "queries" is itself the single leg, so both forms share the code below.
  if (body.contains("queries") && body["queries"].is_array()) {
    for (const auto& l : body["queries"]) legs.push_back(l);
  } else {
    legs.push_back(body);
  }
  if (legs.empty()) return TextReply(400, "no legs");
  std::vector<std::string> order;
  if (legs.size() == 1) {
    order = RankLeg(legs[0], rows);
  } else {
    // Merges several legs by reciprocal rank: each adds 1 / (60 + position) to a row's score. A
    // row placed first in one leg and second in another gets 1/61 + 1/62, about 0.0325, and beats
    // one that is first in a single leg with 0.0164.
    std::map<std::string, double> score;
    std::map<std::string, size_t> first;
    for (const auto& l : legs) {
      auto ranked = RankLeg(l, rows);
      for (size_t i = 0; i < ranked.size(); ++i) {
        if (!first.contains(ranked[i])) first[ranked[i]] = first.size();
        score[ranked[i]] += 1.0 / (60.0 + static_cast<double>(i + 1));
      }
    }
    for (const auto& [id, s] : score) order.push_back(id);
    // Equal scores are settled by which row was met first, reading the legs in order, so the
    // result does not vary between runs.
    std::sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
      if (score[a] != score[b]) return score[a] > score[b];
      return first[a] < first[b];
    });
    // The merged list takes its limit from the first leg, as it does the attributes to include.
    if (static_cast<int>(order.size()) > LegLimit(legs[0]))
      order.resize(static_cast<size_t>(LegLimit(legs[0])));
  }
  const Json include = legs[0].contains("include_attributes") ? legs[0]["include_attributes"] : Json(true);
  Json out = Json::array();
  for (const auto& id : order) out.push_back(Project(rows.at(id), include));
  return JSONReply(Json{{"rows", out}});
}

// Adds rows without going through HTTP, so UpsertedIDs does not show them. Rows already there stay
// unless an id matches.
void FakeIndexServices::SeedNamespace(const std::string& ns, Json schema, std::vector<Json> rows) {
  std::lock_guard lock(mu_);
  schemas_[ns] = std::move(schema);
  auto& stored = rows_[ns];
  for (auto& row : rows) {
    // A row without an id is numbered by the rows stored so far: "0" in an empty namespace, then
    // "1". The id is also written into the row, where queries read it.
    std::string id = row.value("id", std::to_string(stored.size()));
    row["id"] = id;
    stored[id] = std::move(row);
  }
  written_at_[ns] = Now();
}

// Stays in force after later upserts, since metadata() prefers it to the time they record.
void FakeIndexServices::SetLastWrite(const std::string& ns, std::string rfc3339) {
  std::lock_guard lock(mu_);
  last_write_[ns] = std::move(rfc3339);
}

// Replies are queued per namespace, under the decoded name that store() looks up.
void FakeIndexServices::ScriptMetadata(const std::string& ns, std::vector<FakeReply> replies) {
  std::lock_guard lock(mu_);
  script_metadata_[ns] = std::move(replies);
}

void FakeIndexServices::ScriptQueries(const std::string& ns, std::vector<FakeReply> replies) {
  std::lock_guard lock(mu_);
  script_query_[ns] = std::move(replies);
}

// Hands out a copy, so the caller can read it while requests go on; bodies answered by a script
// are included.
std::vector<Json> FakeIndexServices::Queries(const std::string& ns) const {
  std::lock_guard lock(mu_);
  auto it = queries_.find(ns);
  return it == queries_.end() ? std::vector<Json>{} : it->second;
}

size_t FakeIndexServices::MetadataRequests(const std::string& ns) const {
  std::lock_guard lock(mu_);
  auto it = metadata_requests_.find(ns);
  return it == metadata_requests_.end() ? 0 : it->second;
}

std::map<std::string, Json> FakeIndexServices::Rows(const std::string& ns) const {
  std::lock_guard lock(mu_);
  auto it = rows_.find(ns);
  return it == rows_.end() ? std::map<std::string, Json>{} : it->second;
}

// Lists namespaces that have an entry in rows_, even if all their rows were deleted.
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

// One inner list per request, which lets a test check how inputs were batched.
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
// Names as they stood in the path, still percent-encoded, one for each request under the prefix,
// even if it was then refused.
std::vector<std::string> FakeIndexServices::RawNamespaces() const {
  std::lock_guard lock(mu_);
  return raw_namespaces_;
}

}  // namespace vorn::test
