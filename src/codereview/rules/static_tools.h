#pragma once
// The repository's own analysers and test tools (go test, go vet, tsc, eslint, ruff, mypy,
// cargo check), planned from the change and the scan and run in the repository root under a time
// limit. Their results go into the brief and feed the rule that blocks on a failing tool.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codereview/report/review_brief.h"
#include "codereview/scan/git_readonly.h"
#include "codereview/scan/scan.h"

namespace vorn::codereview {

inline constexpr size_t maxStaticToolOutputBytes = 12000;
inline constexpr size_t maxStaticToolFileArgs = 40;
inline constexpr size_t maxStaticToolConfigBytes = 262144;
// More changed package directories than this run the Go tools on the whole repository.
inline constexpr size_t maxGoPackageArgs = 20;
inline constexpr std::chrono::seconds staticToolTimeout{90};
inline constexpr std::chrono::seconds deepStaticToolTimeout{180};

// What a detector sees.
struct staticToolEnv {
  std::string repoRoot;
  const RepoFacts* facts = nullptr;
  std::vector<std::string> changedFiles;  // the analyser scope
  Context ctx;                            // for the git question whether a local program is tracked
};

struct staticToolCommand {
  std::string bin;                // resolved path of the program to start
  std::vector<std::string> argv;  // display name, then the arguments
};

struct staticToolRunner {
  std::string name;
  std::string progress;  // written before the run
  std::function<std::optional<staticToolCommand>(const staticToolEnv&)> detect;
};

struct plannedStaticTool {
  staticToolRunner runner;
  staticToolCommand command;
};

// The seven runners in the order they run and report.
const std::vector<staticToolRunner>& staticToolRunners();

// Plans and runs the analysers for the change; input carries the scan facts and the options.
// VORN_REVIEW_STATIC_TOOL_TIMEOUT_MS, a positive count of milliseconds, replaces the time limit.
// The results come in table order, one per planned tool; never an error.
std::vector<StaticToolResult> collectStaticToolResults(const Context& ctx, std::string_view repoRoot,
                                                       const std::vector<std::string>& changed,
                                                       const RetrieveInput& input);
// The same with the time limit of each run given (the review uses 90 s, 180 s when deep).
std::vector<StaticToolResult> collectStaticToolResults(const Context& ctx, std::string_view repoRoot,
                                                       const std::vector<std::string>& changed,
                                                       const RetrieveInput& input,
                                                       std::chrono::milliseconds timeout);

// The paths the analysers look at: the changed files, or for a whole-repository review without
// changes the repository-wide scope.
std::vector<std::string> staticToolScope(const Options& opts, const RepoFacts& facts,
                                         const std::vector<std::string>& changed);

// Runs one tool in repoRoot with the tools' environment (no credential of vorn's, caches and
// build output in a private folder removed afterwards). The run is over when the tool exits:
// its whole process group is killed then, or at the time limit. A tool that would still write
// into the checkout (cargo check without a Cargo.lock) is skipped with that reason.
StaticToolResult runStaticTool(const Context& ctx, std::string_view repoRoot,
                               std::chrono::milliseconds timeout, std::string_view name, std::string_view bin,
                               const std::vector<std::string>& argv);

// Why a failed run checked nothing, by its output: "could not fetch or resolve its dependencies
// (<the tool's line>)", "a part of its toolchain is missing (...)"; "" when the output shows the
// tool at work on the code or names no such cause. Such a run is skipped, not failed.
std::string setupFailureReason(std::string_view output);

// Detectors.
std::function<std::optional<staticToolCommand>(const staticToolEnv&)> goStaticTool(std::string subcommand);
std::optional<staticToolCommand> detectTypeScriptCompiler(const staticToolEnv& env);
std::optional<staticToolCommand> detectESLint(const staticToolEnv& env);
std::optional<staticToolCommand> detectRuff(const staticToolEnv& env);
std::optional<staticToolCommand> detectMypy(const staticToolEnv& env);
std::optional<staticToolCommand> detectCargoCheck(const staticToolEnv& env);
bool mypyConfigured(std::string_view repoRoot);

// Planning.
// The Go package arguments of the changed files ("./..." for build-wide changes); nullopt when
// no Go package changed.
std::optional<std::vector<std::string>> goPackageArgsForChangedFiles(std::string_view repoRoot,
                                                                     const std::vector<std::string>& files);
bool goStaticToolsRequireRepoWide(std::string_view file);
// At most 40 existing files with one of the extensions, as "./<path>", sorted.
std::vector<std::string> staticToolFileArgs(std::string_view repoRoot, const std::vector<std::string>& files,
                                            const std::vector<std::string_view>& exts);
// The cleaned relative path of an existing file inside the repository (its real path too), or nullopt.
std::optional<std::string> staticToolRelPath(std::string_view repoRoot, std::string_view file);
// The program in the first local program directory that holds it, else on the search path. A
// program that the repository itself tracks is never chosen from a local directory.
std::optional<std::string> lookStaticTool(const Context& ctx, std::string_view repoRoot,
                                          std::string_view name,
                                          const std::vector<std::string_view>& localBinDirs);
bool hasFileExtension(std::string_view file, const std::vector<std::string_view>& exts);
bool changedFilesIncludeBase(const std::vector<std::string>& files,
                             const std::vector<std::string_view>& bases);
bool hasDependencyFile(const std::vector<std::string>& files, std::string_view base);
bool repoFileExists(std::string_view repoRoot, const std::vector<std::string_view>& names);
bool repoFileContains(std::string_view repoRoot, std::string_view name, std::string_view needle);

// The Go build cache the tools share: a 0700 folder of this user under TMPDIR, or "" when no
// such folder can be had (the tools then keep their own default).
std::string staticToolGoCache();

}  // namespace vorn::codereview
