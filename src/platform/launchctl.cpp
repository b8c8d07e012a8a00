/*
 * Runs launchctl through the general process runner and turns each way it can fail into an error,
 * so callers get output only from a zero exit.
 */
#include "platform/launchctl.h"

#include "platform/process.h"

namespace vorn::platform::launchctl {

std::optional<std::string> Path() { return LookPath("launchctl"); }

Result<std::string> Run(std::stop_token stop, const std::vector<std::string>& args) {
  auto path = Path();
  if (!path) return Fail("exec: \"launchctl\": executable file not found in $PATH", ErrorKind::kNotFound);
  std::vector<std::string> argv{*path};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.merge_stderr = true;
  opts.stop = stop;
  auto r = platform::Run(argv, opts);
  if (!r) return Fail(r.error());
  // Checked before the exit code, because a run ended by a signal also carries exit code -1.
  if (r->signal != 0) return Fail("signal: " + std::to_string(r->signal));
  if (r->exit_code != 0) return Fail("exit status " + std::to_string(r->exit_code));
  return std::move(r->out);
}

}  // namespace vorn::platform::launchctl
