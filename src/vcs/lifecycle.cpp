#include "vcs/lifecycle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "platform/process.h"
#include "vcs/revision.h"

namespace vorn::vcs {
namespace {

Status WriteAll(int fd, const std::string& path, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(base::files::PathError("write", path, errno));
    }
    done += static_cast<size_t>(w);
  }
  return {};
}

// Replaces the file's content, keeping its mode (0644 for a new file). A regular file is
// replaced by a renamed temp file, so a failure leaves the old message whole; like git's own
// write of the message there is no fsync, which would cost more than the rest of the hook.
Status WriteMessageFile(const std::string& path, const std::string& content) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(base::files::PathError("open", path, errno));
    Status ok = WriteAll(fd, path, content);
    if (::close(fd) != 0 && ok) return Fail(base::files::PathError("close", path, errno));
    return ok;
  }
  // The file itself must be writable for us, as for an in-place write.
  int check = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (check < 0) return Fail(base::files::PathError("open", path, errno));
  ::close(check);

  std::string tmp = base::path::Dir(path) + "/." + base::path::Base(path) + ".vorn-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(base::files::PathError("open", tmp, errno));
  Status ok = WriteAll(fd, tmp, content);
  if (ok && ::fchmod(fd, st.st_mode & 07777) != 0) ok = Fail(base::files::PathError("chmod", tmp, errno));
  if (::close(fd) != 0 && ok) ok = Fail(base::files::PathError("close", tmp, errno));
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0)
    ok = Fail(base::files::PathError("rename", path, errno));
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// git's boolean reading of a config value (words, else an int with an optional k/m/g unit,
// read by strtoimax in base 0): nullopt for a value git refuses.
std::optional<bool> GitBool(const std::optional<std::string>& value) {
  if (!value) return true;  // a bare "key" line
  std::string v = base::ToLower(*value);
  if (v == "true" || v == "yes" || v == "on") return true;
  if (v == "false" || v == "no" || v == "off" || v.empty()) return false;
  errno = 0;
  char* end = nullptr;
  intmax_t n = std::strtoimax(v.c_str(), &end, 0);
  if (errno == ERANGE || end == v.c_str()) return std::nullopt;
  std::string_view unit(end);
  intmax_t factor = unit.empty() ? 1 : unit == "k" ? 1024 : unit == "m" ? 1024 * 1024
                  : unit == "g" ? 1024 * 1024 * 1024 : 0;
  intmax_t scaled = 0;
  if (factor == 0 || __builtin_mul_overflow(n, factor, &scaled) || scaled > INT_MAX ||
      scaled < INT_MIN)
    return std::nullopt;
  return scaled != 0;
}

struct MessageSettings {
  bool enabled = true;
  std::string comment;  // core.commentChar / core.commentString as configured, last one wins
};

// The opt-out and git's comment string in one git call, as prepare-commit-msg runs on every
// commit: nothing set (git exits 1), an unreadable value or no git means enabled and "#".
MessageSettings ReadMessageSettings(std::string_view repo_root) {
  MessageSettings settings;
  std::string root(repo_root);
  if (base::IsBlank(root)) return settings;
  auto git = LookupExecutable("git");
  if (!git) return settings;
  platform::RunOptions opts;
  opts.git_clean_env = true;
  auto r = platform::Run({*git, "-C", root, "config", "-z", "--get-regexp",
                          "^(vorn\\.enabled|core\\.commentchar|core\\.commentstring)$"},
                         opts);
  if (!r || !r->ok()) return settings;
  std::optional<bool> enabled = true;
  // Entries "key\nvalue\0", or "key\0" for a key without "=".
  for (const auto& entry : base::Split(r->out, std::string_view("\0", 1))) {
    if (entry.empty()) continue;
    size_t nl = entry.find('\n');
    std::string key = entry.substr(0, nl);
    std::optional<std::string> value;
    if (nl != std::string::npos) value = entry.substr(nl + 1);
    if (key == "vorn.enabled") enabled = GitBool(value);
    else if (value) settings.comment = *value;
  }
  // git refuses a value it cannot read as a boolean: that means enabled.
  settings.enabled = enabled.value_or(true);
  return settings;
}

}  // namespace

bool EnabledForRepo(Context ctx, std::string_view repo_root) {
  std::string root(repo_root);
  if (base::IsBlank(root)) return true;
  auto git = LookupExecutable("git");
  if (!git) return true;
  platform::RunOptions opts;
  opts.git_clean_env = true;
  opts.stop = ctx;
  auto r = platform::Run({*git, "-C", root, "config", "--bool", "--get", "vorn.enabled"}, opts);
  if (!r || !r->ok()) return true;
  return base::TrimSpace(r->out) != "false";
}

Status PrepareCommitMsg(const PrepareCommitMsgOptions& opts) {
  // Paths are bytes: a blank one is missing, any other is taken as given.
  const std::string& root = opts.RepoRoot;
  const std::string& path = opts.MessagePath;
  if (base::IsBlank(root) || base::IsBlank(path)) return Fail("repo root and message path required");
  MessageSettings settings = ReadMessageSettings(root);
  if (!settings.enabled) return {};
  auto content = base::files::ReadFile(path);
  if (!content) return Fail(Wrap("read commit message", content.error()));
  auto stamped = PrepareCommitMessageHook(*content, settings.comment);
  if (!stamped) return Fail(stamped.error());
  if (*stamped == *content) return {};
  return WriteMessageFile(path, *stamped);
}

}  // namespace vorn::vcs
