#pragma once
// The code row of the vector store: its id, its 22 attributes and where each value comes from.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vorn::semantic {

// Attribute values by name (a JSON object).
using AttributeMap = base::json::Json;

// A row before embedding.
struct Chunk {
  std::string ID;
  std::string Text;
  AttributeMap Attributes = AttributeMap::object();
};

// A row to write.
struct VectorRow {
  std::string ID;
  std::vector<float> Vector;
  AttributeMap Attributes = AttributeMap::object();
};

// The values shared by all rows of one indexing run.
struct codeRowContext {
  std::string RepoRoot;
  std::string RepoFullName;
  std::string OrgID;
  std::string CommitID;
  std::string BranchName;
  std::string Reason;
  int64_t IndexedAt = 0;  // Unix seconds
};

struct CodeRowMetadata {
  std::string SourceID;
  std::string OrgID;
  std::string RepoFullName;
  std::string RepoRoot;
  std::string BranchName;
  std::string CommitID;
  std::string FilePath;
  std::string Symbol;
  std::string SymbolText;
  std::string SymbolKind;
  std::string Package;
  int StartLine = 0;
  int EndLine = 0;
  std::string Language;
  std::string DocType;
  std::string ChunkHash;
  int64_t IndexedAt = 0;
  std::string IndexedReason;
  std::string Text;

  AttributeMap Attributes() const;
};

struct CodeChunk;

// The row of the chunk at chunkIndex of its file: its id, its embedding text and its attributes.
Chunk codeChunkRow(const codeRowContext& values, int chunkIndex, const CodeChunk& chunk);

// "vornc-" and 40 hexadecimal digits from the full name, the path and the chunk index.
std::string CodeRowID(std::string_view repoFullName, std::string_view filePath, int chunkIndex);
// "code:<full name>:<path>:<index>".
std::string codeSourceID(std::string_view repoFullName, std::string_view filePath, int chunkIndex);

}  // namespace vorn::semantic
