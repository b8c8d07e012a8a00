#pragma once
// Cuts a repository file into the chunks of the code index: code units per language, small
// neighbours merged, long units split into overlapping windows, and a card for the whole file.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "semantic/code_chunk.h"

namespace vorn::semantic {

constexpr int codeTargetChunkLines = 120;
constexpr int codeOverlapLines = 20;
constexpr int codeMergeBelowLines = 30;

// The chunks of one file in line order, the file card last; none for a blank file. filePath is
// repository-relative with "/" separators.
std::vector<CodeChunk> ChunkSourceFile(std::string_view filePath, std::string_view source);

std::string languageFromPath(std::string_view path);
std::string docTypeFromPath(std::string_view path);
std::string hashBytes(std::string_view bytes);  // lower-case hex SHA-256
std::string shortHash(std::string_view text);   // its first 40 characters

// The units below take the file's lines with line ends normalised to LF.
// (units, package name)
std::pair<std::vector<codeUnit>, std::string> codeUnitsFor(std::string_view language, std::string_view source,
                                                           const std::vector<std::string>& lines);
// (units, package name), or nothing when the source is not Go the scanner can read.
std::optional<std::pair<std::vector<codeUnit>, std::string>> goCodeUnits(std::string_view source,
                                                                         int totalLines);
std::vector<codeUnit> markdownCodeUnits(const std::vector<std::string>& lines);
std::optional<std::vector<codeUnit>> scannedCodeUnits(std::string_view language,
                                                      const std::vector<std::string>& lines);
// Units from the starts (their start, symbol, kind and symbols), each running to the next start.
std::vector<codeUnit> unitsFromStarts(const std::vector<codeUnit>& starts, int totalLines);

std::vector<codeUnit> mergeCodeUnits(const std::vector<codeUnit>& units, int targetLines, int mergeBelow);
std::vector<codeUnit> splitCodeUnits(const std::vector<codeUnit>& units, int maxLines, int overlap);
int symbolKindRank(std::string_view kind);

std::optional<CodeChunk> fileCardChunk(std::string_view filePath, std::string_view language,
                                       std::string_view docType, std::string_view package, int totalLines,
                                       const FileContext& fileContext, size_t chunkCount);

// The list with each trimmed value added unless empty, "_" or already there.
std::vector<std::string> appendSymbol(std::vector<std::string> list, const std::vector<std::string>& values);

}  // namespace vorn::semantic
