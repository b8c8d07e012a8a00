#pragma once
// Context straight from the checkout, without any service: the repository's own documents,
// dependency files and the source files behind the hints as context snippets, and every changed
// file's diff (or, when git has none, its current content).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codereview/report/review_brief.h"
#include "codereview/review.h"
#include "codereview/scan/git_readonly.h"
#include "codereview/scan/scan.h"
#include "codereview/scan/whole_repo.h"  // maxContextSnippetBytes
#include "codereview/verify/anchors.h"

namespace vorn::codereview {

inline constexpr int maxDiffSnippetBytes = 32000;
inline constexpr size_t maxDiffSnippetFiles = 400;
inline constexpr size_t maxDeepDiffSnippetFiles = 1200;

// The checkout reader: documents, decision records, dependency files, the hinted packages'
// source files and the files with code-quality hints. Never fails and records no evidence.
class LocalContextRetriever final : public ContextRetriever {
 public:
  Result<std::vector<ContextSnippet>> Retrieve(const Context& ctx, RetrieveInput input) const override;
};

// One snippet per changed file in impact order, up to 400 files (1,200 deep), each cut to
// 32,000 bytes; files without diff or content give none.
std::vector<DiffSnippet> collectDiffSnippets(const Context& ctx, std::string_view repo_root,
                                             const std::vector<std::string>& files,
                                             std::string_view diff_range, const Options& opts);
// The same, with the diffs from `early` (may be null) when the snippets cover the whole change
// and early diffs the same range (or the working tree).
std::vector<DiffSnippet> collectDiffSnippets(const Context& ctx, std::string_view repo_root,
                                             const std::vector<std::string>& files,
                                             std::string_view diff_range, const Options& opts,
                                             ChangeDiff* early);
// The file's diff in the range (rangeFileDiff), or in the working tree (fileDiff) when the range
// is blank; "" for none.
std::string diffForFile(const Context& ctx, std::string_view repo_root, std::string_view diff_range,
                        std::string_view file);
// The current content of a changed file that has no diff, after a line saying so; "" when unreadable.
std::string fileContentSnippet(std::string_view repo_root, std::string_view file);
// Whether a snippet is such a file's content rather than a diff.
bool isFileContentSnippet(std::string_view snippet);

// The file as a snippet of the kind, cut to 16,000 bytes; nullopt when it cannot be read.
std::optional<ContextSnippet> readSnippet(std::string_view repo_root, std::string_view rel,
                                          std::string_view kind);
// The .go files under the package (nested ones too), non-test first, by path; 2, or 8 when deep.
std::vector<std::string> moduleFiles(const std::vector<std::string>& files, std::string_view package,
                                     bool deep);
// The package paths the hints name, each once, in hint order.
std::vector<std::string> modulesFromHints(const std::vector<ReviewHint>& hints);
// The files of the code-quality hints, in hint order, each once; 5, or 12 when deep.
std::vector<std::string> qualityFiles(const std::vector<CodeQualityHint>& hints, const Options& opts);

}  // namespace vorn::codereview
