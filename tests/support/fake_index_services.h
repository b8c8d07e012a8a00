#pragma once
// A loopback stand-in for the embeddings API and the vector store: deterministic vectors,
// namespaces that keep what was upserted and drop what was deleted, scripted failures, and a log
// of what each call carried.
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

  // Rows of a namespace by id: the attributes as sent, with "vector".
  std::map<std::string, base::json::Json> Rows(const std::string& ns) const;
  std::vector<std::string> Namespaces() const;
  // The last schema sent with an upsert to the namespace.
  base::json::Json Schema(const std::string& ns) const;

  // What each answered or scripted request carried, in arrival order.
  std::vector<std::vector<std::string>> EmbeddedInputs() const;  // texts per embeddings request
  std::vector<std::vector<std::string>> UpsertedIDs() const;     // ids per upsert request
  std::vector<std::vector<std::string>> DeletedIDs() const;      // ids per delete request
  std::vector<std::string> RawNamespaces() const;               // the escaped segment of each store request
  size_t EmbedRequests() const { return EmbeddedInputs().size(); }
  size_t UpsertRequests() const { return UpsertedIDs().size(); }
  size_t DeleteRequests() const { return DeletedIDs().size(); }
  size_t StoreRequests() const { return RawNamespaces().size(); }

 private:
  FakeReply embeddings(const RecordedRequest& req);
  FakeReply store(const RecordedRequest& req);

  FakeServer server_;
  mutable std::mutex mu_;
  std::vector<FakeReply> script_embed_, script_upsert_, script_delete_;
  bool reverse_ = false;
  std::map<std::string, std::map<std::string, base::json::Json>> rows_;
  std::map<std::string, base::json::Json> schemas_;
  std::vector<std::vector<std::string>> embedded_, upserted_, deleted_;
  std::vector<std::string> raw_namespaces_;
};

}  // namespace vorn::test
