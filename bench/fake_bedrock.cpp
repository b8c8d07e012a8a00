// A Bedrock runtime on 127.0.0.1 whose answers take set times, for bench/review.sh. Each review
// leg answers one finding about the first file of the shard it reads, worded its own way; the
// de-duplicator answers that the legs' pairs are two defects; the judge confirms every candidate.
// So the critical path of a review is set by these times alone.
// Usage: bench_fake_bedrock <leg_ms> <dedupe_ms> <judge_ms>
// Prints its URL, serves until standard input closes, then prints the calls it answered:
// "legs <n> dedupe <n> judge <n>". With BENCH_FAKE_TIMELINE set, each call's kind, arrival and
// reply in milliseconds since the start go to standard error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_model_service.h"

namespace {

using vorn::base::json::Json;

const auto kStart = std::chrono::steady_clock::now();
std::mutex timeline_mu;
std::vector<std::string> timeline;

// Notes a call answered now after `ms` of its set time.
void note(const char* kind, int ms) {
  const double now =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kStart).count();
  std::lock_guard lock(timeline_mu);
  timeline.push_back(std::string(kind) + " " + std::to_string(static_cast<long>(now - ms)) + " " +
                     std::to_string(static_cast<long>(now)));
}
using vorn::test::ModelAnswer;
using vorn::test::ModelCall;

// The first file the shard's brief shows: its first diff, else its first repository source file.
std::string shardFile(const Json& brief) {
  if (brief.contains("static") && brief["static"].contains("diff_snippets"))
    for (const auto& d : brief["static"]["diff_snippets"])
      if (d.contains("file")) return d["file"];
  if (brief.contains("context"))
    for (const auto& c : brief["context"])
      if (c.value("kind", "") == "repo_source_file") {
        std::string ref = c.value("ref", "");
        return ref.substr(0, ref.find(" (part "));
      }
  return "main.go";
}

ModelAnswer legAnswer(bool leg_a, int ms) {
  return ModelAnswer::Computed(
      [leg_a, ms](const ModelCall& call) {
        note(leg_a ? "leg-a" : "leg-b", ms);
        auto brief = vorn::base::json::Parse(call.input);
        const std::string file = brief ? shardFile(*brief) : "main.go";
        Json rec = {{"title", leg_a ? "Unchecked error in " + file : "Error ignored when " + file + " runs"},
                    {"summary", leg_a ? file + " drops the error of its write"
                                      : "the write in " + file + " can fail unseen"},
                    {"benefit", "failures are seen"},
                    {"recommendation", "return the error from " + file},
                    {"strength", "Strong"},
                    {"file", file},
                    {"line", 1},
                    {"evidence", Json::array({file + ":1"})}};
        return ModelAnswer::Canned(Json{{"recommendations", Json::array({rec})}}.dump());
      },
      ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <leg_ms> <dedupe_ms> <judge_ms>\n", argv[0]);
    return 2;
  }
  const int leg = std::atoi(argv[1]), dedupe = std::atoi(argv[2]), judge = std::atoi(argv[3]);
  vorn::test::FakeModelService fake;
  fake.On("us.anthropic.claude-opus-4-6-v1", "static", legAnswer(true, leg));
  fake.On("us.anthropic.claude-opus-4-5-20251101-v1:0", "static", legAnswer(false, leg));
  fake.On("", "pairs",
          ModelAnswer::Computed(
              [dedupe](const ModelCall& call) {
                note("dedupe", dedupe);
                Json results = Json::array();
                if (auto in = vorn::base::json::Parse(call.input))
                  for (const auto& p : (*in)["pairs"])
                    results.push_back({{"pair_id", p["pair_id"]}, {"same_defect", false}});
                return ModelAnswer::Canned(Json{{"results", results}}.dump());
              },
              dedupe));
  fake.On("", "candidates",
          ModelAnswer::Computed(
              [judge](const ModelCall& call) {
                note("judge", judge);
                Json results = Json::array();
                if (auto in = vorn::base::json::Parse(call.input))
                  for (const auto& c : (*in)["candidates"])
                    results.push_back({{"candidate_id", c["candidate_id"]},
                                       {"analysis", "seen"},
                                       {"verdict", "confirmed"},
                                       {"impact", "functional"},
                                       {"severity", 3},
                                       {"confidence", 0.9}});
                return ModelAnswer::Canned(Json{{"results", results}}.dump());
              },
              judge));
  std::cout << fake.URL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  if (std::getenv("BENCH_FAKE_TIMELINE"))
    for (const auto& t : timeline) std::cerr << t << "\n";
  int legs = 0, pairs = 0, judged = 0;
  for (const auto& c : fake.Calls()) {
    auto in = vorn::base::json::Parse(c.input);
    if (!in) continue;
    if (in->contains("static")) legs++;
    if (in->contains("pairs")) pairs++;
    if (in->contains("candidates")) judged++;
  }
  std::cout << "legs " << legs << " dedupe " << pairs << " judge " << judged << std::endl;
  return 0;
}
