// The review's own work after the model legs: de-duplication of 100, 1,000 and 3,000 findings
// (no adjudicator, so only our code runs) against encoding the same findings as JSON, and anchor
// validation of 10, 100 and 1,000 anchors over a repository with 100 changed files against one
// `git diff` of the whole working tree.
#include "codereview/verify/dedupe.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "codereview/verify/anchors.h"
#include "platform/process.h"
#include "rng.h"

namespace {

using namespace vorn::codereview;
using vorn::bench::Rng;

int pick(Rng& r, int n) { return r.in(0, n - 1); }

const char* const kWords[] = {"request", "handler", "cache",  "index",  "token",   "session",
                              "buffer",  "route",   "config", "record", "stream",  "client",
                              "worker",  "queue",   "entry",  "state",  "timeout", "retry",
                              "lock",    "pointer", "leak",   "parser", "schema",  "quota"};
constexpr int kWordCount = sizeof kWords / sizeof *kWords;

std::string words(Rng& r, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += std::string(i ? " " : "") + kWords[pick(r, kWordCount)];
  return out;
}

// Findings as two legs over many shards produce them: one in five repeats an earlier one nearly
// word for word, and each names one of 100 files.
std::vector<Finding> findings(int n) {
  // The seed is fixed and no draw depends on n, so the 100 findings of the small case are also the
  // first 100 of the larger ones.
  Rng r(42);
  std::vector<Finding> out;
  for (int i = 0; i < n; i++) {
    Finding f;
    // Odd numbers belong to one reviewer and even ones to the other, here and in the evidence and
    // corroboration below: 7 gives "bedrock-b.ai.review.7".
    f.ID = (i % 2 ? "bedrock-b" : "bedrock-a") + std::string(".ai.review.") + std::to_string(i);
    // The first five findings are always new. The earlier one may itself be a copy, so groups of
    // more than two can arise. Only title, summary and file are copied; the line and
    // recommendation are drawn afresh.
    if (i >= 5 && pick(r, 5) == 0) {
      const Finding& earlier = out[size_t(pick(r, i))];
      f.Title = earlier.Title;
      f.Summary = earlier.Summary;
      f.File = earlier.File;
    } else {
      f.Title = words(r, 4);
      f.Summary = words(r, 14);
      f.File = "src/pkg" + std::to_string(pick(r, 100)) + "/file.go";
    }
    f.Recommendation = words(r, 10);
    f.Line = 1 + pick(r, 40);
    f.Anchors = {{f.File, f.Line}};
    f.Evidence = {{"Reviewer", i % 2 ? "Bedrock B" : "Bedrock A"},
                  {"Evidence", f.File + ":" + std::to_string(f.Line)}};
    f.Corroboration = {i % 2 ? "Bedrock B" : "Bedrock A"};
    f.Strength = pick(r, 3) ? "Worth exploring" : "Strong";
    out.push_back(std::move(f));
  }
  return out;
}

// The findings are made before the timed loop and held as const, so each iteration starts from the
// same input. The counter shows the merges of the last pass.
void BM_Dedupe(benchmark::State& state) {
  const auto in = findings(int(state.range(0)));
  int64_t merged = 0;
  for (auto _ : state) {
    auto out = dedupeFindings(Context{}, nullptr, in);
    merged = out.Merged;
    benchmark::DoNotOptimize(out);
  }
  state.counters["merged"] = double(merged);
}

void BM_EncodeFindings(benchmark::State& state) {
  const auto in = findings(int(state.range(0)));
  for (auto _ : state) {
    vorn::base::json::OJson list = vorn::base::json::OJson::array();
    for (const auto& f : in) list.push_back(ToJSON(f));
    benchmark::DoNotOptimize(vorn::base::json::Encode(list));
  }
}

// A repository of 100 Go files of 60 lines, each changed at line 30 in the working tree.
class ChangedRepo {
 public:
  // mkdtemp fills in the X's in place, which is why the template is a mutable string. The plain
  // files are committed first and the changed ones written after, so the change exists only in the
  // working tree.
  ChangedRepo() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-bench-anchors-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    git({"init", "-q"});
    for (int f = 0; f < 100; f++) write(f, false);
    git({"add", "-A"});
    git({"commit", "-q", "-m", "first"});
    for (int f = 0; f < 100; f++) write(f, true);
  }
  ~ChangedRepo() { std::filesystem::remove_all(dir); }

  std::string path(int f) const { return "pkg" + std::to_string(f) + "/step.go"; }
  // Pointing the global config at /dev/null and skipping the system one keeps the user's git
  // settings out of the timings; the identity variables let commit run without them.
  void git(std::vector<std::string> args) const {
    args.insert(args.begin(), "git");
    vorn::platform::RunOptions o;
    o.cwd = dir;
    o.env_set = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"},
                 {"GIT_AUTHOR_NAME", "b"},           {"GIT_AUTHOR_EMAIL", "b@example.com"},
                 {"GIT_COMMITTER_NAME", "b"},        {"GIT_COMMITTER_EMAIL", "b@example.com"}};
    (void)vorn::platform::Run(args, o);
  }

  std::string dir;

 private:
  void write(int f, bool changed) const {
    std::filesystem::create_directories(dir + "/pkg" + std::to_string(f));
    std::string text;
    for (int i = 1; i <= 60; i++)
      text += (changed && i == 30 ? std::string("func stepChanged() { retryForever() }")
                                  : "func step" + std::to_string(i) + "() {}") +
              "\n";
    FILE* out = fopen((dir + "/" + path(f)).c_str(), "w");
    fwrite(text.data(), 1, text.size(), out);
    fclose(out);
  }
};

// Made on first use and shared by both git benchmarks, which call it before their timed loops, so
// its setup is not measured. The directory is removed when the program exits normally.
ChangedRepo& repo() {
  static ChangedRepo r;
  return r;
}

void BM_ValidateAnchors(benchmark::State& state) {
  const int n = int(state.range(0));
  ChangedRepo& r = repo();
  ReviewContext review;
  review.Brief.RepoRoot = r.dir;
  for (int f = 0; f < 100; f++) review.Brief.Static.ChangedFiles.push_back(r.path(f));
  // Ten anchors per finding on its file: the added line, context and unchanged lines.
  std::vector<Finding> in;
  // n counts anchors, not findings: 10, 100 and 1,000 give 1, 10 and 100 findings, each on its own
  // file.
  for (int i = 0; i < n; i += 10) {
    Finding f;
    f.ID = "ai.review." + std::to_string(i);
    f.File = r.path((i / 10) % 100);
    f.Evidence = {{"Evidence", f.File + " retries forever"}};
    for (int k = 0; k < 10 && i + k < n; k++) f.Anchors.push_back({f.File, 25 + k});
    in.push_back(std::move(f));
  }
  size_t kept = 0;
  for (auto _ : state) {
    auto out = validateFindingAnchors(Context{}, in, review);
    // Reset on each pass, so the counter is for one pass and not the sum.
    kept = 0;
    for (const auto& f : out) kept += f.Anchors.size();
  }
  state.counters["kept"] = double(kept);
}

void BM_GitDiffOnce(benchmark::State& state) {
  ChangedRepo& r = repo();
  for (auto _ : state) r.git({"diff", "--no-ext-diff"});
}

BENCHMARK(BM_Dedupe)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeFindings)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateAnchors)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GitDiffOnce)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
