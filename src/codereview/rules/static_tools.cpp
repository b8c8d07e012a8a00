#include "codereview/rules/static_tools.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "codereview/policy/options.h"
#include "codereview/scan/whole_repo.h"
#include "platform/run_streams.h"

namespace vorn::codereview {

using base::ToLower;
using base::TrimSpace;

namespace {

const std::vector<std::string_view> kTypeScriptExts = {".ts", ".tsx", ".mts", ".cts"};
const std::vector<std::string_view> kScriptExts = {".js", ".jsx", ".mjs", ".cjs",
                                                   ".ts", ".tsx", ".mts", ".cts"};
const std::vector<std::string_view> kPythonExts = {".py", ".pyi"};
const std::vector<std::string_view> kESLintConfigs = {
    "eslint.config.js",  "eslint.config.mjs", "eslint.config.cjs", "eslint.config.ts", "eslint.config.mts",
    "eslint.config.cts", ".eslintrc",         ".eslintrc.js",      ".eslintrc.cjs",    ".eslintrc.mjs",
    ".eslintrc.json",    ".eslintrc.yml",     ".eslintrc.yaml"};
const std::vector<std::string_view> kNodeBinDirs = {"node_modules/.bin"};
const std::vector<std::string_view> kPythonBinDirs = {".venv/bin", "venv/bin"};

// Every credential vorn itself reads: the tools run the change's own code, which has no business
// seeing them. The inference key the pre-run hook exported goes too (RunOptions::drop_exported_key).
const std::vector<std::string> kVornSecretVars = {
    "OPENAI_API_KEY",        "TURBOPUFFER_API_KEY", "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",   "GH_TOKEN",
    "GITHUB_TOKEN",          "ANTHROPIC_API_KEY",   "VORN_UPLOAD_TOKEN",
    "VORN_LISKET_API_KEY",   "VORN_OPENAI_API_KEY"};

std::string gocacheParent() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? std::string(tmp) : std::string("/tmp");
}

bool statOf(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool isFile(const std::string& path) {
  struct stat st {};
  return statOf(path, st) && !S_ISDIR(st.st_mode);
}

std::string joinRoot(std::string_view root, std::string_view rel) { return base::path::Join({root, rel}); }

// Whether root/rel, every link resolved, still lies inside root's real path: a path that leads
// out would hand the tool (and its output, the report) a file from elsewhere.
bool realPathInside(std::string_view root, std::string_view rel) {
  char real_root[PATH_MAX], real_path[PATH_MAX];
  if (!::realpath(std::string(root).c_str(), real_root) ||
      !::realpath(joinRoot(root, rel).c_str(), real_path))
    return false;
  auto inside = base::path::Rel(real_root, real_path);
  return inside && *inside != ".." && !inside->starts_with("../");
}

// One review's private folder for the tools' caches and build output, removed when it goes.
class toolScratch {
 public:
  toolScratch() {
    std::string dir = base::path::Join({gocacheParent(), "vorn-review-tools-XXXXXX"});
    if (::mkdtemp(dir.data())) dir_ = std::move(dir);
  }
  toolScratch(const toolScratch&) = delete;
  toolScratch& operator=(const toolScratch&) = delete;
  ~toolScratch() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Whether the repository's index holds the program at rel (under localDir) or anything that
// leads to it: the program itself, its real location inside the repository, a linked folder on
// the way, or the local program folder's contents. A git failure counts as tracked.
bool trackedLocalProgram(const Context& ctx, std::string_view root, const std::string& rel,
                         const std::string& localDir) {
  std::vector<std::string> exact = {rel};
  std::string prefix;
  for (const auto& seg : base::Split(localDir, "/")) {
    prefix = prefix.empty() ? seg : prefix + "/" + seg;
    struct stat st {};
    if (::lstat(joinRoot(root, prefix).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) exact.push_back(prefix);
  }
  char real_root[PATH_MAX], real_prog[PATH_MAX];
  if (::realpath(std::string(root).c_str(), real_root) &&
      ::realpath(joinRoot(root, rel).c_str(), real_prog)) {
    if (auto inside = base::path::Rel(real_root, real_prog);
        inside && *inside != ".." && !inside->starts_with("../"))
      exact.push_back(*inside);
  }
  std::vector<std::string> args = {"--literal-pathspecs", "ls-files", "-z", "--", localDir};
  args.insert(args.end(), exact.begin(), exact.end());
  auto r = gitCommand(ctx, root, std::move(args)).Run();
  if (!r || !r->ok()) return true;
  for (const auto& entry : splitNul(r->out)) {
    if (entry.starts_with(localDir + "/")) return true;
    if (std::find(exact.begin(), exact.end(), entry) != exact.end()) return true;
  }
  return false;
}

// The tools' environment: ours plus the Go settings and the private cache folders, without
// vorn's credentials.
platform::RunOptions staticToolRunOptions(const Context& ctx, std::string_view repoRoot,
                                          std::chrono::milliseconds timeout, const std::string& scratch) {
  platform::RunOptions o;
  o.cwd = std::string(repoRoot);
  o.timeout = timeout;
  o.merge_stderr = true;
  o.stop = ctx.stop;
  o.drop_exported_key = true;
  o.env_unset = kVornSecretVars;
  if (std::string cache = staticToolGoCache(); !cache.empty()) o.env_set.emplace_back("GOCACHE", cache);
  // A go.mod may name a newer toolchain, which go would otherwise download and run.
  if (!std::getenv("GOTOOLCHAIN")) o.env_set.emplace_back("GOTOOLCHAIN", "local");
  // cargo checks offline what it has fetched already (the Cargo.lock pins it); a dependency it
  // lacks fails at once instead of after its network retries, and the run is skipped for it.
  if (!std::getenv("CARGO_NET_OFFLINE")) o.env_set.emplace_back("CARGO_NET_OFFLINE", "true");
  if (!scratch.empty()) {
    o.env_set.emplace_back("CARGO_TARGET_DIR", scratch + "/cargo-target");
    o.env_set.emplace_back("MYPY_CACHE_DIR", scratch + "/mypy-cache");
    o.env_set.emplace_back("RUFF_CACHE_DIR", scratch + "/ruff-cache");
  }
  return o;
}

// What keeps a tool's own files out of the checkout beyond its environment: arguments added to
// the run (not to the reported command), or the reason it cannot run without writing there.
struct toolGuard {
  std::vector<std::string> extra_args;
  std::string skip_reason;
};

// Whether the root's package.json names packages to install and none are: tsc and ESLint would
// then report every import they cannot resolve, which says nothing about the change.
bool nodeDependenciesMissing(std::string_view repoRoot) {
  struct stat st {};
  if (statOf(joinRoot(repoRoot, "node_modules"), st) && S_ISDIR(st.st_mode)) return false;
  std::string path = joinRoot(repoRoot, "package.json");
  auto content = base::files::ReadRegularLimit(path, maxStaticToolConfigBytes);
  if (!content) return false;
  auto doc = base::json::Parse(*content);
  if (!doc || !doc->is_object()) return false;
  for (const char* key : {"dependencies", "devDependencies", "peerDependencies"})
    if (auto it = doc->find(key); it != doc->end() && it->is_object() && !it->empty()) return true;
  return false;
}

toolGuard guardFor(std::string_view name, std::string_view repoRoot, const std::string& scratch) {
  toolGuard g;
  if ((name == "tsc" || name == "eslint") && nodeDependenciesMissing(repoRoot)) {
    g.skip_reason =
        "its dependencies are not installed (package.json lists some and there is no node_modules)";
    return g;
  }
  if (name == "tsc") {
    if (scratch.empty()) {
      g.skip_reason = "no private folder for its build info";
    } else {
      // Incremental build info goes to the private folder; composite projects need it on.
      g.extra_args = {"--incremental", "--tsBuildInfoFile", scratch + "/tsbuildinfo"};
    }
  } else if (name == "cargo check") {
    if (scratch.empty())
      g.skip_reason = "no private folder for its build output";
    else if (!repoFileExists(repoRoot, {"Cargo.lock"}))
      g.skip_reason = "it would write Cargo.lock into the checkout";
    else
      g.extra_args = {"--locked"};  // a stale Cargo.lock is reported, never rewritten
  } else if ((name == "mypy" || name == "ruff") && scratch.empty()) {
    g.skip_reason = "no private folder for its cache";
  }
  return g;
}

// Lines by which a tool says it stopped before it checked the code, with what that means.
struct setupMarker {
  std::string_view text;
  std::string_view reason;
};
constexpr std::string_view kDependencyReason = "could not fetch or resolve its dependencies";
constexpr std::string_view kToolchainReason = "a part of its toolchain is missing";
constexpr setupMarker kSetupMarkers[] = {
    // cargo
    {"failed to get `", kDependencyReason},
    {"failed to load source for dependency", kDependencyReason},
    {"Unable to update registry", kDependencyReason},
    {"failed to download", kDependencyReason},
    {"failed to fetch `", kDependencyReason},
    {"failed to query replaced source registry", kDependencyReason},
    {"spurious network error", kDependencyReason},
    {"but --offline was specified", kDependencyReason},
    {"you're using offline mode", kDependencyReason},
    // any fetch over the network (go's module proxy, cargo's registry)
    {"Could not resolve host", kDependencyReason},
    {"no such host", kDependencyReason},
    {"dial tcp", kDependencyReason},
    {"Temporary failure in name resolution", kDependencyReason},
    {"Network is unreachable", kDependencyReason},
    {"module lookup disabled by GOPROXY=off", kDependencyReason},
    // node tools whose plugins or modules are not installed
    {"ESLint couldn't find the plugin", kDependencyReason},
    {"ESLint couldn't find the config", kDependencyReason},
    {"Error: Cannot find module", kDependencyReason},
    {"error TS2688: Cannot find type definition file", kDependencyReason},
    // toolchains: rustup, go with GOTOOLCHAIN=local, a Python tool without its packages
    {"' is not installed", kToolchainReason},
    {"normally provided by the '", kToolchainReason},
    {"rustup could not choose a version of", kToolchainReason},
    {"Missing manifest in toolchain", kToolchainReason},
    {"toolchain not available", kToolchainReason},
    {"GOTOOLCHAIN=local)", kToolchainReason},
    {"cannot find GOROOT", kToolchainReason},
    {"ModuleNotFoundError: No module named", kToolchainReason},
    {"go.mod file not found in current directory", "found no Go module at the repository root"},
};

const setupMarker* setupMarkerOf(std::string_view line) {
  for (const auto& m : kSetupMarkers)
    if (line.find(m.text) != std::string_view::npos) return &m;
  return nullptr;
}

// A line by which the tool shows it read the code: a diagnostic at a source position
// (x.go:3:8:, src/a.rs:3:5, a.ts(3,5), eslint's "  3:5  error"), a compiler error, a test run.
bool checkedLine(std::string_view line) {
  static const RE2 re(
      R"re(\S\.(?:go|rs|[cm]?[jt]sx?|pyi?)(?::\d+|\(\d+,\d+\))|^\s+\d+:\d+\s+(?:error|warning)\b|could not compile|^error\[E\d+\]|--- FAIL|\[build failed\]|^ok\s)re");
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re);
}

constexpr size_t kMaxSetupDetailBytes = 240;

}  // namespace

std::string setupFailureReason(std::string_view output) {
  const setupMarker* first = nullptr;
  std::string marked, error;
  for (const auto& raw : base::Split(output, "\n")) {
    const setupMarker* m = setupMarkerOf(raw);
    if (!m && checkedLine(raw)) return "";
    std::string line = TrimSpace(raw);
    if (m && !first) {
      first = m;
      marked = line;
    }
    // The tool's own error line says it best ("error: no matching package named `serde` found"
    // before cargo's reminder that it ran offline); a warning before it (its retries) less so.
    if (error.empty() && line.starts_with("error")) error = std::move(line);
  }
  if (!first) return "";
  std::string detail = error.empty() ? std::move(marked) : std::move(error);
  if (detail.size() > kMaxSetupDetailBytes) detail = base::TruncateUTF8(detail, kMaxSetupDetailBytes) + "…";
  return std::string(first->reason) + " (" + detail + ")";
}

namespace {

bool staticToolsDisabledFromEnv() {
  const char* v = std::getenv("VORN_REVIEW_STATIC_TOOLS");
  return base::EqualFold(TrimSpace(v ? v : ""), "0");
}

std::optional<staticToolCommand> commandFor(const staticToolEnv& env, std::string_view name,
                                            const std::vector<std::string_view>& dirs,
                                            std::vector<std::string> args) {
  auto bin = lookStaticTool(env.ctx, env.repoRoot, name, dirs);
  if (!bin) return std::nullopt;
  staticToolCommand cmd{*bin, {std::string(name)}};
  cmd.argv.insert(cmd.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return cmd;
}

bool anyHasExtension(const std::vector<std::string>& files, const std::vector<std::string_view>& exts) {
  return std::any_of(files.begin(), files.end(),
                     [&](const std::string& f) { return hasFileExtension(f, exts); });
}

std::vector<std::string> prepend(std::string first, std::vector<std::string> rest) {
  rest.insert(rest.begin(), std::move(first));
  return rest;
}

}  // namespace

std::string staticToolGoCache() {
  std::string dir = base::path::Join({gocacheParent(), "vorn-review-gocache-" + std::to_string(::getuid())});
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  // Someone else's folder (or a link planted in its place) must not feed builds we run.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return "";
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return "";
  return dir;
}

bool hasFileExtension(std::string_view file, const std::vector<std::string_view>& exts) {
  std::string lower = ToLower(file);
  return std::any_of(exts.begin(), exts.end(), [&](std::string_view e) { return lower.ends_with(e); });
}

bool changedFilesIncludeBase(const std::vector<std::string>& files,
                             const std::vector<std::string_view>& bases) {
  for (const auto& f : files) {
    std::string b = base::path::Base(f);
    if (std::find(bases.begin(), bases.end(), b) != bases.end()) return true;
  }
  return false;
}

bool hasDependencyFile(const std::vector<std::string>& files, std::string_view base) {
  return changedFilesIncludeBase(files, {base});
}

bool repoFileExists(std::string_view repoRoot, const std::vector<std::string_view>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return isFile(joinRoot(repoRoot, n)); });
}

bool repoFileContains(std::string_view repoRoot, std::string_view name, std::string_view needle) {
  std::string path = joinRoot(repoRoot, name);
  struct stat st {};
  if (!statOf(path, st) || S_ISDIR(st.st_mode) || st.st_size > static_cast<off_t>(maxStaticToolConfigBytes))
    return false;
  // The checkout's own file: a pipe there is refused, never waited on.
  auto content = base::files::ReadRegularLimit(path, maxStaticToolConfigBytes);
  return content && content->find(needle) != std::string::npos;
}

bool mypyConfigured(std::string_view repoRoot) {
  return repoFileExists(repoRoot, {"mypy.ini", ".mypy.ini"}) ||
         repoFileContains(repoRoot, "pyproject.toml", "[tool.mypy]") ||
         repoFileContains(repoRoot, "setup.cfg", "[mypy]");
}

std::optional<std::string> staticToolRelPath(std::string_view repoRoot, std::string_view file) {
  std::string p = TrimSpace(file);
  if (p.empty() || base::path::IsAbs(p)) return std::nullopt;
  p = base::path::Clean(p);
  if (p.starts_with("./")) p = p.substr(2);
  if (p == "." || p == ".." || p.starts_with("../")) return std::nullopt;
  if (skipDir(p)) return std::nullopt;
  if (!isFile(joinRoot(repoRoot, p)) || !realPathInside(repoRoot, p)) return std::nullopt;
  return p;
}

std::vector<std::string> staticToolFileArgs(std::string_view repoRoot, const std::vector<std::string>& files,
                                            const std::vector<std::string_view>& exts) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    if (out.size() >= maxStaticToolFileArgs) break;
    // The name first: resolving a path's real location costs a lookup of every folder on it, for
    // each of hundreds of changed files that are no argument of this tool.
    if (!hasFileExtension(base::path::Clean(TrimSpace(f)), exts)) continue;
    auto rel = staticToolRelPath(repoRoot, f);
    if (!rel || !hasFileExtension(*rel, exts)) continue;
    out.push_back("./" + *rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool goStaticToolsRequireRepoWide(std::string_view file) {
  static const std::set<std::string, std::less<>> bases = {"go.mod",      "go.sum",       "go.work",
                                                           "go.work.sum", "Makefile",     "Dockerfile",
                                                           "magefile.go", "Taskfile.yml", "Taskfile.yaml"};
  std::string p = TrimSpace(file);
  if (bases.contains(base::path::Base(p))) return true;
  return p.starts_with(".github/workflows/") || p.starts_with("build/") || p.starts_with("scripts/");
}

std::optional<std::vector<std::string>> goPackageArgsForChangedFiles(std::string_view repoRoot,
                                                                     const std::vector<std::string>& files) {
  const std::vector<std::string> all = {"./..."};
  std::vector<std::string> paths = normalizedChangedFiles(files);
  if (paths.empty()) return std::nullopt;
  std::set<std::string> dirs;
  for (const auto& p : paths) {
    if (goStaticToolsRequireRepoWide(p)) return all;
    if (!p.ends_with(".go")) continue;
    std::string dir = base::path::Dir(p);
    if (dir != ".") {
      struct stat st {};
      // A package that is gone can only be checked through the rest of the build.
      if (!statOf(joinRoot(repoRoot, dir), st)) return all;
      if (!realPathInside(repoRoot, dir)) continue;
    }
    dirs.insert(dir);
  }
  if (dirs.empty()) return std::nullopt;
  if (dirs.size() > maxGoPackageArgs) return all;
  std::vector<std::string> args;
  for (const auto& d : dirs) args.push_back(d == "." ? "." : "./" + d);
  std::sort(args.begin(), args.end());
  return args;
}

std::optional<std::string> lookStaticTool(const Context& ctx, std::string_view repoRoot,
                                          std::string_view name,
                                          const std::vector<std::string_view>& localBinDirs) {
  for (std::string_view dir : localBinDirs) {
    std::string rel = base::path::Join({dir, name});
    std::string candidate = base::path::Abs(joinRoot(repoRoot, rel));
    struct stat st {};
    if (!statOf(candidate, st) || S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    // A program the repository ships is code from whoever wrote the change: use the user's own.
    if (trackedLocalProgram(ctx, repoRoot, rel, std::string(dir))) break;
    return candidate;
  }
  return platform::LookPath(std::string(name));
}

std::function<std::optional<staticToolCommand>(const staticToolEnv&)> goStaticTool(std::string subcommand) {
  return [subcommand = std::move(subcommand)](const staticToolEnv& env) -> std::optional<staticToolCommand> {
    if (!env.facts || !hasDependencyFile(env.facts->DependencyFiles, "go.mod")) return std::nullopt;
    auto pkgs = goPackageArgsForChangedFiles(env.repoRoot, env.changedFiles);
    if (!pkgs) return std::nullopt;
    return commandFor(env, "go", {}, prepend(subcommand, std::move(*pkgs)));
  };
}

std::optional<staticToolCommand> detectTypeScriptCompiler(const staticToolEnv& env) {
  if (!repoFileExists(env.repoRoot, {"tsconfig.json"})) return std::nullopt;
  if (!anyHasExtension(env.changedFiles, kTypeScriptExts) &&
      !changedFilesIncludeBase(env.changedFiles, {"tsconfig.json"}))
    return std::nullopt;
  return commandFor(env, "tsc", kNodeBinDirs, {"--noEmit"});
}

std::optional<staticToolCommand> detectESLint(const staticToolEnv& env) {
  if (!repoFileExists(env.repoRoot, kESLintConfigs) &&
      !repoFileContains(env.repoRoot, "package.json", "\"eslintConfig\""))
    return std::nullopt;
  std::vector<std::string> args = staticToolFileArgs(env.repoRoot, env.changedFiles, kScriptExts);
  if (args.empty()) return std::nullopt;
  return commandFor(env, "eslint", kNodeBinDirs, std::move(args));
}

std::optional<staticToolCommand> detectRuff(const staticToolEnv& env) {
  std::vector<std::string> args = staticToolFileArgs(env.repoRoot, env.changedFiles, kPythonExts);
  if (args.empty()) return std::nullopt;
  return commandFor(env, "ruff", kPythonBinDirs, prepend("check", std::move(args)));
}

std::optional<staticToolCommand> detectMypy(const staticToolEnv& env) {
  if (!mypyConfigured(env.repoRoot)) return std::nullopt;
  std::vector<std::string> args = staticToolFileArgs(env.repoRoot, env.changedFiles, kPythonExts);
  if (args.empty()) return std::nullopt;
  return commandFor(env, "mypy", kPythonBinDirs, std::move(args));
}

std::optional<staticToolCommand> detectCargoCheck(const staticToolEnv& env) {
  if (!repoFileExists(env.repoRoot, {"Cargo.toml"})) return std::nullopt;
  if (!anyHasExtension(env.changedFiles, {".rs"}) &&
      !changedFilesIncludeBase(env.changedFiles, {"Cargo.toml", "Cargo.lock"}))
    return std::nullopt;
  return commandFor(env, "cargo", {}, {"check"});
}

const std::vector<staticToolRunner>& staticToolRunners() {
  static const std::vector<staticToolRunner> runners = [] {
    std::vector<staticToolRunner> rows = {
        {"go test", "", goStaticTool("test")},
        {"go vet", "", goStaticTool("vet")},
        {"tsc", "", detectTypeScriptCompiler},
        {"eslint", "", detectESLint},
        {"ruff", "", detectRuff},
        {"mypy", "", detectMypy},
        {"cargo check", "", detectCargoCheck},
    };
    for (auto& r : rows) r.progress = "Running " + r.name;
    return rows;
  }();
  return runners;
}

std::vector<std::string> staticToolScope(const Options& opts, const RepoFacts& facts,
                                         const std::vector<std::string>& changed) {
  std::vector<std::string> scope = normalizedChangedFiles(changed);
  // A whole-repository review without changes looks at the repository's own sources.
  if (scope.empty() && opts.WholeRepo) scope = repoWideStaticToolScope(facts);
  return scope;
}

namespace {

StaticToolResult runStaticToolIn(const Context& ctx, std::string_view repoRoot,
                                 std::chrono::milliseconds timeout, std::string_view name,
                                 std::string_view bin, const std::vector<std::string>& argv,
                                 const std::string& scratch) {
  StaticToolResult res;
  res.Name = std::string(name);
  if (base::IsBlank(bin) || argv.empty()) {
    res.Skipped = true;
    res.Reason = "empty command";
    return res;
  }
  res.Command = base::Join(argv, " ");
  toolGuard guard = guardFor(name, repoRoot, scratch);
  if (!guard.skip_reason.empty()) {
    res.Skipped = true;
    res.Reason = guard.skip_reason;
    return res;
  }
  std::vector<std::string> args = argv;
  args[0] = std::string(bin);
  args.insert(args.end(), guard.extra_args.begin(), guard.extra_args.end());
  // The run ends when the tool exits, whatever it left holding its output.
  auto run =
      platform::Run(args, staticToolRunOptions(ctx, repoRoot, timeout, scratch), {.exit_ends_run = true});
  if (!run) {
    // Not started, or the review was cancelled and the tool killed with it.
    res.ExitCode = run.error().cancelled ? -1 : 1;
    if (!run.error().cancelled) {
      // A tool that never ran checked nothing.
      res.Skipped = true;
      res.Reason = "could not be started (" + run.error().text() + ")";
    }
    return res;
  }
  std::string out = std::move(run->out);
  if (out.size() > maxStaticToolOutputBytes)
    out = out.substr(0, maxStaticToolOutputBytes) + "\n[truncated]\n";
  res.Output = TrimSpace(out);
  if (run->timed_out) {
    res.ExitCode = -1;
    res.Skipped = true;
    res.Reason = "timed out";
  } else {
    res.ExitCode = run->exit_code;  // -1 after a signal
    // A tool that stopped before it checked the code says nothing about the code.
    if (res.ExitCode != 0)
      if (std::string reason = setupFailureReason(res.Output); !reason.empty()) {
        res.Skipped = true;
        res.Reason = std::move(reason);
      }
  }
  return res;
}

}  // namespace

StaticToolResult runStaticTool(const Context& ctx, std::string_view repoRoot,
                               std::chrono::milliseconds timeout, std::string_view name, std::string_view bin,
                               const std::vector<std::string>& argv) {
  toolScratch scratch;
  return runStaticToolIn(ctx, repoRoot, timeout, name, bin, argv, scratch.dir());
}

std::vector<StaticToolResult> collectStaticToolResults(const Context& ctx, std::string_view repoRoot,
                                                       const std::vector<std::string>& changed,
                                                       const RetrieveInput& input) {
  std::chrono::milliseconds timeout = input.Options.Deep ? deepStaticToolTimeout : staticToolTimeout;
  // Tests shorten the limit rather than wait it out.
  if (const char* v = std::getenv("VORN_REVIEW_STATIC_TOOL_TIMEOUT_MS"))
    if (auto ms = base::ParseInt(TrimSpace(v)); ms && *ms > 0) timeout = std::chrono::milliseconds(*ms);
  return collectStaticToolResults(ctx, repoRoot, changed, input, timeout);
}

std::vector<StaticToolResult> collectStaticToolResults(const Context& ctx, std::string_view repoRoot,
                                                       const std::vector<std::string>& changed,
                                                       const RetrieveInput& input,
                                                       std::chrono::milliseconds timeout) {
  if (staticToolsDisabledFromEnv()) return {};
  std::vector<std::string> scope = staticToolScope(input.Options, input.Facts, changed);
  if (scope.empty()) return {};
  staticToolEnv env{std::string(repoRoot), &input.Facts, std::move(scope), ctx};
  std::vector<plannedStaticTool> planned;
  for (const auto& runner : staticToolRunners())
    if (auto cmd = runner.detect(env)) planned.push_back({runner, std::move(*cmd)});
  if (planned.empty()) return {};

  std::vector<StaticToolResult> results(planned.size());
  toolScratch scratch;  // shared by the review's tools, gone with the last of them
  auto run = [&](size_t i) {
    const auto& p = planned[i];
    results[i] =
        runStaticToolIn(ctx, repoRoot, timeout, p.runner.name, p.command.bin, p.command.argv, scratch.dir());
  };
  if (!input.Options.Deep) {
    for (size_t i = 0; i < planned.size(); ++i) {
      reviewProgress(input.Options, planned[i].runner.progress);
      run(i);
    }
    return results;
  }
  std::mutex progress_mu;
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < planned.size(); ++i) {
      tasks.emplace_back([&, i] {
        {
          std::lock_guard lock(progress_mu);
          reviewProgress(input.Options, planned[i].runner.progress);
        }
        run(i);
      });
    }
  }
  return results;
}

}  // namespace vorn::codereview
