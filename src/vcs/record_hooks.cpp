/*
 * Takes a git hook invocation to the recording back ends: each entry point settles the repository
 * root, then passes it on with a new Service and the opt-out honoured. The rewrite path also reads
 * and parses its input first, so a failed read records nothing.
 */
#include "vcs/record_hooks.h"

#include <iostream>

#include "base/files.h"
#include "base/strings.h"
#include "vcs/commit_record.h"

namespace vorn::vcs {
namespace {

// The root as given (paths are bytes, never trimmed); a blank one means the working directory.
Result<std::string> rootOrWorkingDir(const std::string& given) {
  if (!base::IsBlank(given)) return given;
  return base::files::Getwd();
}

Result<std::string> readRewriteInput(std::istream& in) {
  std::string text, line;
  while (std::getline(in, line)) {
    // getline has already dropped the newline, so a line of 65535 bytes passes and one of 65536
    // fails.
    if (line.size() >= kMaxPostRewriteLine) return Fail("read post-rewrite input: token too long");
    text += line;
    text += '\n';
  }
  // The loop ends the same way at end of input and on a read error; only bad() tells them apart.
  if (in.bad()) return Fail("read post-rewrite input: read error");
  return text;
}

}  // namespace

Status RunPostCommit(Context ctx, const PostCommitOptions& opts) {
  auto root = rootOrWorkingDir(opts.RepoRoot);
  if (!root) return Fail(root.error());
  return RunPostCommitHook(NewService(), ctx, *root, OptOut::Honoured, opts.Notice);
}

Status RunPostRewrite(Context ctx, const PostRewriteOptions& opts) {
  auto root = rootOrWorkingDir(opts.RepoRoot);
  if (!root) return Fail(root.error());
  auto input = readRewriteInput(opts.Input ? *opts.Input : std::cin);
  if (!input) return Fail(input.error());
  return RunPostRewriteHook(NewService(), ctx, *root, ParsePostRewriteMappings(*input), OptOut::Honoured);
}

}  // namespace vorn::vcs
