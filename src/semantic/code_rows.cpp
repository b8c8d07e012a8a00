/*
 * Makes the vector-store row of one code chunk. codeChunkRow joins the values of the indexing run
 * with those of the chunk in a metadata record, and Attributes turns that record into the JSON
 * object. Both ids depend on repository name, path and chunk index alone, so changed content at
 * the same index keeps its id.
 */
#include "semantic/code_rows.h"

#include "semantic/chunker.h"
#include "semantic/code_chunk.h"

namespace vorn::semantic {

std::string CodeRowID(std::string_view repoFullName, std::string_view filePath, int chunkIndex) {
  std::string key;
  // 12 covers the two separators and an index of up to ten digits.
  key.reserve(repoFullName.size() + filePath.size() + 12);
  key.append(repoFullName);
  // The NUL bytes keep the parts apart; without them path "a1" with index 2 and path "a" with
  // index 12 would give the same key.
  key += '\0';
  key.append(filePath);
  key += '\0';
  key += std::to_string(chunkIndex);
  return "vornc-" + shortHash(key);
}

std::string codeSourceID(std::string_view repoFullName, std::string_view filePath, int chunkIndex) {
  return "code:" + std::string(repoFullName) + ":" + std::string(filePath) + ":" + std::to_string(chunkIndex);
}

Chunk codeChunkRow(const codeRowContext& values, int chunkIndex, const CodeChunk& chunk) {
  CodeRowMetadata m;
  m.SourceID = codeSourceID(values.RepoFullName, chunk.FilePath, chunkIndex);
  m.OrgID = values.OrgID;
  m.RepoFullName = values.RepoFullName;
  m.RepoRoot = values.RepoRoot;
  m.BranchName = values.BranchName;
  m.CommitID = values.CommitID;
  m.FilePath = chunk.FilePath;
  m.Symbol = chunk.Symbol;
  m.SymbolText = chunk.SymbolText();
  m.SymbolKind = chunk.SymbolKind;
  m.Package = chunk.Package;
  m.StartLine = chunk.StartLine;
  m.EndLine = chunk.EndLine;
  m.Language = chunk.Language;
  m.DocType = chunk.DocType;
  m.ChunkHash = chunk.ContentHash;
  m.IndexedAt = values.IndexedAt;
  m.IndexedReason = values.Reason;
  m.Text = chunk.Text(values.RepoFullName);
  Chunk row;
  row.ID = CodeRowID(values.RepoFullName, chunk.FilePath, chunkIndex);
  // Reuses the text built for the metadata, so the row and its "text" attribute agree.
  row.Text = m.Text;
  row.Attributes = m.Attributes();
  return row;
}

AttributeMap CodeRowMetadata::Attributes() const {
  AttributeMap a = AttributeMap::object();
  a["source_kind"] = "code_file";
  a["source_id"] = SourceID;
  a["repo_root"] = RepoRoot;
  a["branch_name"] = BranchName;
  a["commit_id"] = CommitID;
  a["text"] = Text;
  a["org_id"] = OrgID;
  a["repo_full_name"] = RepoFullName;
  a["file_path"] = FilePath;
  a["file"] = FilePath;
  // This key holds the whole term list; the plain name is under "symbol_name".
  a["symbol"] = SymbolText;
  a["symbol_name"] = Symbol;
  a["symbol_kind"] = SymbolKind;
  a["package_name"] = Package;
  a["start_line"] = StartLine;
  a["end_line"] = EndLine;
  a["language"] = Language;
  a["doc_type"] = DocType;
  a["chunk_hash"] = ChunkHash;
  a["indexed_at"] = IndexedAt;
  a["indexed_reason"] = IndexedReason;
  a["head_sha"] = CommitID;
  return a;
}

}  // namespace vorn::semantic
