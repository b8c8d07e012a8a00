#pragma once
// A loopback stand-in for the embeddings API and the vector store: deterministic vectors,
// namespaces that keep what was upserted and drop what was deleted, metadata probes and ranked
// queries over them (BM25 as word overlap, ANN as cosine similarity, filters, reciprocal-rank
// fusion of several legs), scripted failures, and a log of what each call carried.
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "support/fake_server.h"

namespace vorn::test {

class FakeIndexServices {
 public:
  FakeIndexServices();

  // Base URL of both services.
  std::string URL() const { return server_.URL(); }
  FakeServer& Server() { return server_; }
  const FakeServer& Server() const { return server_; }
  // Keys and base URLs that point the indexer here.
  std::vector<std::pair<std::string, std::string>> Env() const;

  // The vector the fake gives a text: the same for the same text and width.
  static std::vector<float> VectorFor(const std::string& text, int dimensions);

  // Replies served, in order, before the fake's own answers resume.
  void ScriptEmbeddings(std::vector<FakeReply> replies);
  void ScriptUpserts(std::vector<FakeReply> replies);
  void ScriptDeletes(std::vector<FakeReply> replies);
  // Lists the embeddings of a reply in reverse index order.
  void ReverseEmbeddingOrder(bool on);

  // A namespace written outside the indexer: its metadata schema (as the metadata reply gives it)
  // and rows (with "id"; "vector" when they have one).
  void SeedNamespace(const std::string& ns, base::json::Json schema, std::vector<base::json::Json> rows);
  // The "last_write_at" the metadata reply gives (RFC 3339); the last write's time otherwise.
  void SetLastWrite(const std::string& ns, std::string rfc3339);
  // Replies served to the namespace's metadata probes or queries, in order, before the fake's own.
  void ScriptMetadata(const std::string& ns, std::vector<FakeReply> replies);
  void ScriptQueries(const std::string& ns, std::vector<FakeReply> replies);
  // The bodies of the queries a namespace received, in arrival order.
  std::vector<base::json::Json> Queries(const std::string& ns) const;
  size_t MetadataRequests(const std::string& ns) const;

  // Rows of a namespace by id: the attributes as sent, with "vector".
  std::map<std::string, base::json::Json> Rows(const std::string& ns) const;
  std::vector<std::string> Namespaces() const;
  // The last schema sent with an upsert to the namespace.
  base::json::Json Schema(const std::string& ns) const;

  // What each answered or scripted request carried, in arrival order.
  std::vector<std::vector<std::string>> EmbeddedInputs() const;  // texts per embeddings request
  std::vector<std::vector<std::string>> UpsertedIDs() const;     // ids per upsert request
  std::vector<std::vector<std::string>> DeletedIDs() const;      // ids per delete request
  std::vector<std::string> RawNamespaces() const;                // the escaped segment of each store request
  size_t EmbedRequests() const { return EmbeddedInputs().size(); }
  size_t UpsertRequests() const { return UpsertedIDs().size(); }
  size_t DeleteRequests() const { return DeletedIDs().size(); }
  size_t StoreRequests() const { return RawNamespaces().size(); }

 private:
  FakeReply embeddings(const RecordedRequest& req);
  FakeReply store(const RecordedRequest& req);
  FakeReply metadata(const std::string& ns);
  FakeReply query(const std::string& ns, const base::json::Json& body);

  FakeServer server_;
  mutable std::mutex mu_;
  std::vector<FakeReply> script_embed_, script_upsert_, script_delete_;
  bool reverse_ = false;
  std::map<std::string, std::map<std::string, base::json::Json>> rows_;
  std::map<std::string, base::json::Json> schemas_;
  std::vector<std::vector<std::string>> embedded_, upserted_, deleted_;
  std::vector<std::string> raw_namespaces_;
  std::map<std::string, std::string> last_write_, written_at_;
  std::map<std::string, std::vector<FakeReply>> script_metadata_, script_query_;
  std::map<std::string, std::vector<base::json::Json>> queries_;
  std::map<std::string, size_t> metadata_requests_;
};

}  // namespace vorn::test
