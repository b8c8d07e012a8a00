/*
 * Runs a git command in a given repository, passing on the caller's input text and stop context.
 */
#include "semantic/git.h"

#include "vcs/service.h"

namespace vorn::semantic {

Result<platform::RunResult> runGit(Context ctx, std::string_view root, const std::vector<std::string>& args,
                                   std::optional<std::string> stdin_text) {
  auto git = vcs::LookupExecutable("git");
  if (!git) return Fail(git.error());
  // "-C" is an option of git itself, so it must precede the subcommand in `args`.
  std::vector<std::string> argv{*git, "-C", std::string(root)};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::RunOptions opts;
  opts.stdin_data = std::move(stdin_text);
  opts.git_clean_env = true;
  opts.stop = ctx;
  return platform::Run(argv, opts);
}

}  // namespace vorn::semantic
