// Times PushedCommitsInGitRange on a repository and range, as the pre-push hook calls it.
// With "per-commit", the same commits are described one git call per field instead, the
// peer the batched form is measured against.
// Usage: bench_push_services <repo> <range> <runs> [per-commit]
// Prints: <median ms> <commits described>
#include "vcs/push_services.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/process.h"

namespace {

using vorn::vcs::PushedCommit;

vorn::Result<std::vector<PushedCommit>> perCommit(const std::string& repo, const std::string& range) {
  auto listed = vorn::platform::Run({"git", "-C", repo, "rev-list", "--reverse", range});
  if (!listed) return std::unexpected(listed.error());
  std::vector<PushedCommit> out;
  for (const auto& sha : vorn::vcs::splitLines(listed->out)) {
    auto one = vorn::vcs::describePushedCommit({}, repo, sha);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <repo> <range> <runs> [per-commit]\n", argv[0]);
    return 2;
  }
  std::string repo = argv[1], range = argv[2];
  int runs = std::max(1, std::atoi(argv[3]));
  bool per_commit = argc > 4 && std::string(argv[4]) == "per-commit";
  std::vector<double> ms;
  size_t commits = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto got = per_commit ? perCommit(repo, range) : vorn::vcs::PushedCommitsInGitRange({}, repo, range);
    auto end = std::chrono::steady_clock::now();
    if (!got) {
      std::fprintf(stderr, "%s\n", got.error().text().c_str());
      return 1;
    }
    commits = got->size();
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.3f %zu\n", ms[ms.size() / 2], commits);
  return 0;
}
