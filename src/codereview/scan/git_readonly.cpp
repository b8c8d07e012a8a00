#include "codereview/scan/git_readonly.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"

namespace vorn::codereview {
namespace {

constexpr const char* kReviewBigFileThreshold = "16m";

// A review only reads: without optional locks git refreshes no index on the way (the
// submodules' own included), so an interrupt cannot leave an index.lock behind either.
platform::RunOptions gitOptions(const Context& ctx, std::string_view repo_root) {
  platform::RunOptions opts;
  opts.cwd = std::string(repo_root);
  opts.git_clean_env = true;
  opts.stop = ctx.stop;
  opts.env_set.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  return opts;
}

// The commands whose output is parsed and that a colour setting of the user's (color.diff,
// color.ui=always) would otherwise colour; "-c color.ui=never" does not override color.diff.
void addPlainOutputFlags(std::vector<std::string>& argv, size_t from) {
  for (size_t i = from; i < argv.size(); i++) {
    const std::string& a = argv[i];
    if (a.starts_with("-")) continue;  // options before the subcommand
    if (a == "diff" || a == "log" || a == "show") {
      std::vector<std::string> flags = {"--no-color"};
      if (a != "diff") flags.push_back("--no-show-signature");
      argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, flags.begin(), flags.end());
    }
    return;
  }
}

void removeScratchDir(const std::string& dir) {
  if (dir.empty()) return;
  ::chmod(dir.c_str(), 0700);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A throwaway copy: written once into a fresh private folder, never synced. It keeps the
// original's timestamps: git compares contents of entries no older than the index file
// ("racily clean"), and a fresh timestamp on the copy would make it trust stale stat data.
bool writeNewFile(const std::string& path, std::string_view bytes, const struct timespec times[2]) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (ok && !bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) bytes.remove_prefix(static_cast<size_t>(n));
  }
  ok = ok && ::futimens(fd, times) == 0;
  return ::close(fd) == 0 && ok;
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

}  // namespace

std::string scratchGitIndex(const Context& ctx) { return ctx.scratch_index; }

ScratchGitIndex::ScratchGitIndex(ScratchGitIndex&& other) noexcept
    : ctx_(std::move(other.ctx_)), dir_(std::exchange(other.dir_, {})) {}

ScratchGitIndex& ScratchGitIndex::operator=(ScratchGitIndex&& other) noexcept {
  if (this != &other) {
    Release();
    ctx_ = std::move(other.ctx_);
    dir_ = std::exchange(other.dir_, {});
  }
  return *this;
}

void ScratchGitIndex::Release() { removeScratchDir(std::exchange(dir_, {})); }

std::string gitIndexPath(const Context& ctx, std::string_view repo_root) {
  if (base::IsBlank(repo_root)) return "";
  if (ctx.git_dir.starts_with("/")) return base::path::Join({ctx.git_dir, "index"});
  auto r = platform::Run({"git", "rev-parse", "--git-path", "index"}, gitOptions(ctx, repo_root));
  if (!r || !r->ok()) return "";
  std::string path(base::TrimSuffix(r->out, "\n"));  // a path: only git's newline goes
  if (path.empty()) return "";
  if (path.starts_with("/")) return path;
  return base::path::Join({repo_root, path});
}

ScratchGitIndex withScratchGitIndex(const Context& ctx, std::string_view repo_root) {
  std::string index = gitIndexPath(ctx, repo_root);
  if (index.empty()) return ScratchGitIndex(ctx, "");
  // Timestamps before the bytes: an index rewritten in between only looks older, which makes
  // git check more entries, never fewer.
  struct stat st {};
  if (::stat(index.c_str(), &st) != 0) return ScratchGitIndex(ctx, "");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // A pipe or device there gives no copy instead of a read that never ends.
  auto bytes = base::files::ReadRegularLimit(index, SIZE_MAX);
  if (!bytes) return ScratchGitIndex(ctx, "");
  std::string dir = base::path::Join({tempDir(), "vorn-review-index-XXXXXX"});
  if (!::mkdtemp(dir.data())) return ScratchGitIndex(ctx, "");
  // Owned from here on, so a failure below removes the folder again.
  Context scratch = ctx;
  scratch.scratch_index = dir + "/index";
  ScratchGitIndex copy(scratch, dir);
  if (!writeNewFile(scratch.scratch_index, *bytes, times) || ::chmod(dir.c_str(), 0500) != 0)
    return ScratchGitIndex(ctx, "");
  return copy;
}

Result<platform::RunResult> GitCommand::Run() const { return platform::Run(argv, options); }

GitCommand gitCommand(const Context& ctx, std::string_view repo_root, std::vector<std::string> args) {
  GitCommand cmd;
  cmd.argv.reserve(args.size() + 5);
  // A changed file past the threshold is diffed as git diffs a binary one: git's line diff of a
  // huge file costs seconds and several times its size in memory, and the snippet keeps only
  // its first bytes anyway.
  cmd.argv = {"git", "-c", "color.ui=never", "-c",
              std::string("core.bigFileThreshold=") + kReviewBigFileThreshold};
  const size_t first = cmd.argv.size();
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  addPlainOutputFlags(cmd.argv, first);
  cmd.options = gitOptions(ctx, repo_root);
  if (std::string index = scratchGitIndex(ctx); !index.empty())
    cmd.options.env_set.emplace_back("GIT_INDEX_FILE", index);
  return cmd;
}

bool refExists(const Context& ctx, std::string_view repo_root, std::string_view ref) {
  std::string r = base::TrimSpace(ref);
  if (base::IsBlank(repo_root) || r.empty() || r.starts_with("-")) return false;
  auto res = gitCommand(ctx, repo_root, {"rev-parse", "--verify", "--quiet", r + "^{commit}"}).Run();
  return res && res->ok();
}

std::vector<std::string> splitNul(std::string_view out) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    if (end > start) parts.emplace_back(out.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace vorn::codereview
