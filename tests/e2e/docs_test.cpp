// The pages' commands run as a reader types them: every fenced `sh` block that stands right after
// a line `<!-- runnable -->` (or `<!-- runnable: <setup> -->`, whose commands run first from the
// home folder), a page's blocks in order as one shell session, in a temporary home with the
// built vorn first on the search path. Links between the pages lead to a page and a heading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kSource = VORN_TEST_SOURCE_DIR;

struct Block {
  int line = 0;       // of the opening fence
  std::string setup;  // the marker's commands
  std::string text;
};

struct Page {
  std::string path;  // from the top of the source tree
  std::vector<Block> blocks;
  std::vector<std::string> faults;  // markers that mark no shell block, fences left open
};

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") + 1 - b);
}

// The README, CONTRIBUTING.md and every page under docs/, in a fixed order.
std::vector<std::string> PagePaths() {
  std::vector<std::string> docs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kSource + "/docs", ec))
    if (e.path().extension() == ".md") docs.push_back("docs/" + e.path().filename().string());
  std::sort(docs.begin(), docs.end());
  docs.insert(docs.begin(), {"README.md", "CONTRIBUTING.md"});
  return docs;
}

// The setup of a marker line: "" for `<!-- runnable -->`, absent for any other line.
std::optional<std::string> MarkerOf(const std::string& line) {
  static const std::regex marker(R"(^<!--\s*runnable(?::\s*(.*?))?\s*-->$)");
  std::smatch m;
  if (!std::regex_match(line, m, marker)) return std::nullopt;
  return m[1].str();
}

Page ParsePage(const std::string& rel) {
  Page page{rel, {}, {}};
  std::istringstream in(test::ReadAll(kSource + "/" + rel));
  std::string raw;
  int n = 0;
  std::optional<Block> open;         // a runnable block being read
  bool fenced = false;               // inside a block nobody runs
  std::optional<std::string> setup;  // a marker on the line before
  auto fault = [&](int at, const std::string& what) {
    page.faults.push_back(rel + ":" + std::to_string(at) + ": " + what);
  };
  while (std::getline(in, raw)) {
    ++n;
    const std::string line = trimmed(raw);
    const bool fence = line.starts_with("```");
    if (open) {
      if (fence) {
        page.blocks.push_back(std::move(*open));
        open.reset();
      } else {
        open->text += raw + "\n";
      }
      continue;
    }
    if (fenced) {
      fenced = !fence;
      continue;
    }
    if (setup) {
      if (line == "```sh") {
        open = Block{n, std::move(*setup), ""};
        setup.reset();
        continue;
      }
      fault(n - 1, "a runnable marker that no ```sh block follows");
      setup.reset();
    }
    if (auto m = MarkerOf(line)) {
      setup = std::move(*m);
      continue;
    }
    fenced = fence;
  }
  if (open) fault(open->line, "a runnable block that is never closed");
  if (setup) fault(n, "a runnable marker at the end of the page");
  return page;
}

struct Session {
  platform::RunResult result;
  std::string script;
};

// A page's runnable blocks as one shell session in a fresh temporary home. The reader's git knows
// their name; nothing reaches a service (the detached workers would outlive the home).
Session RunPage(const Page& page) {
  test::TempHome home;
  test::WriteFile(home.GitConfig(), "[user]\n\tname = Ada Dev\n\temail = ada@example.com\n");
  // As a reader runs the blocks: at a terminal, pressing Enter at every question.
  test::TerminalInput terminal("");
  std::string script = "exec < '" + terminal.Path() + "'\nset -ex\n";
  for (const auto& b : page.blocks) {
    script += ": '--- " + page.path + ":" + std::to_string(b.line) + "'\n";
    if (!b.setup.empty()) script += "cd \"$HOME\"\n" + b.setup + "\n";
    script += b.text;
  }
  platform::RunOptions o;
  o.cwd = home.Home();
  o.timeout = std::chrono::minutes(3);
  o.env_set = {{"NO_COLOR", "1"},
               {"VORN_DISABLE_BACKGROUND_WORKERS", "1"},
               {"VORN_CLOUD_URL", "off"},
               {"VORN_POSTHOG_HOST", "http://127.0.0.1:9"},
               {"VORN_LISKET_URL", "http://127.0.0.1:9"}};
  o.merge_stderr = true;
  auto r = platform::Run({"/bin/sh", "-c", script}, o);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return {r ? *r : platform::RunResult{}, script};
}

TEST(DocsE2E, EveryRunnableMarkerMarksAClosedShellBlock) {
  size_t readmeBlocks = 0;
  for (const auto& path : PagePaths()) {
    Page page = ParsePage(path);
    EXPECT_THAT(page.faults, ::testing::IsEmpty());
    if (path == "README.md") readmeBlocks = page.blocks.size();
  }
  // The quick start is marked: a page whose marks were lost would pass unchecked.
  EXPECT_GE(readmeBlocks, 1u);
  // The marker's forms: with and without a setup; a misspelt one marks nothing.
  EXPECT_EQ(MarkerOf("<!-- runnable -->"), "");
  EXPECT_EQ(MarkerOf("<!-- runnable: vorn init --yes -->"), "vorn init --yes");
  EXPECT_EQ(MarkerOf("<!-- runable -->"), std::nullopt);
}

// The README's quick start, as written, and what its comments promise the reader.
TEST(DocsE2E, TheQuickStartRunsAsWritten) {
  Page readme = ParsePage("README.md");
  ASSERT_FALSE(readme.blocks.empty());
  std::string all;
  for (const auto& b : readme.blocks) all += b.text;
  for (const char* step : {"vorn init", "git commit", "git push", "vorn review", "vorn doctor"})
    EXPECT_THAT(all, HasSubstr(step)) << "the quick start's runnable part lost a step";

  Session s = RunPage(readme);
  ASSERT_TRUE(s.result.ok()) << s.result.out;
  const std::string& out = s.result.out;
  EXPECT_THAT(out, HasSubstr("?? .claude/\n"));  // what init wrote into the work tree
  EXPECT_THAT(out, HasSubstr("?? AGENTS.md\n"));
  EXPECT_THAT(out, HasSubstr("capture staged extract="));
  EXPECT_THAT(out, HasSubstr("sessions=0 coverage=0.0%"));
  EXPECT_THAT(out, HasSubstr("    VORN: "));
  EXPECT_THAT(out, HasSubstr("run.py:5: os.system(cmd)"));  // the review had a change to review
  EXPECT_THAT(out, HasSubstr("Verdict ok\n"));
}

class DocsPageE2E : public ::testing::TestWithParam<std::string> {};

TEST_P(DocsPageE2E, RunnableBlocksRun) {
  Session s = RunPage(ParsePage(GetParam()));
  EXPECT_TRUE(s.result.ok()) << s.result.out;
}

// The pages but the README (it has a test of its own) that mark a block runnable.
std::vector<std::string> RunnablePagesBesideTheReadme() {
  std::vector<std::string> pages;
  for (const auto& path : PagePaths())
    if (path != "README.md" && !ParsePage(path).blocks.empty()) pages.push_back(path);
  return pages;
}

INSTANTIATE_TEST_SUITE_P(Pages, DocsPageE2E, ::testing::ValuesIn(RunnablePagesBesideTheReadme()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// GitHub's anchor of a heading: lower case, punctuation but '-' and '_' dropped, blanks to '-'.
std::string Anchor(const std::string& heading) {
  std::string out;
  for (unsigned char c : heading) {
    if (std::isalnum(c) || c == '-' || c == '_')
      out += static_cast<char>(std::tolower(c));
    else if (c == ' ')
      out += '-';
    else if (c >= 0x80)
      out += static_cast<char>(c);
  }
  return out;
}

std::set<std::string> AnchorsOf(const std::string& rel) {
  std::set<std::string> anchors;
  std::istringstream in(test::ReadAll(kSource + "/" + rel));
  std::string line;
  bool fenced = false;
  while (std::getline(in, line)) {
    if (trimmed(line).starts_with("```")) fenced = !fenced;
    if (fenced || !line.starts_with("#")) continue;
    size_t text = line.find_first_not_of('#');
    if (text == std::string::npos || line[text] != ' ') continue;
    anchors.insert(Anchor(trimmed(line.substr(text))));
  }
  return anchors;
}

TEST(DocsE2E, LinksBetweenThePagesLeadToAPageAndAHeading) {
  static const std::regex link(R"(\]\(([^)\s]+)\))");
  std::vector<std::string> broken;
  size_t checked = 0;
  for (const auto& path : PagePaths()) {
    const std::string text = test::ReadAll(kSource + "/" + path);
    const fs::path dir = fs::path(path).parent_path();
    for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
      std::string target = (*it)[1].str();
      if (target.find("://") != std::string::npos || target.starts_with("mailto:")) continue;
      const size_t hash = target.find('#');
      std::string file = target.substr(0, hash);
      const std::string anchor = hash == std::string::npos ? "" : target.substr(hash + 1);
      std::string rel = file.empty() ? path : (dir / file).lexically_normal().string();
      ++checked;
      if (!fs::exists(kSource + "/" + rel)) {
        broken.push_back(path + ": " + target + " (no such file)");
      } else if (!anchor.empty() && !AnchorsOf(rel).contains(anchor)) {
        broken.push_back(path + ": " + target + " (no such heading)");
      }
    }
  }
  EXPECT_THAT(broken, ::testing::IsEmpty());
  EXPECT_GT(checked, 0u);
  EXPECT_EQ(Anchor("Machine-wide hooks (`vorn init --global`)"), "machine-wide-hooks-vorn-init---global");
  EXPECT_EQ(Anchor("What `vorn init` leaves in a repository, and how to undo it"),
            "what-vorn-init-leaves-in-a-repository-and-how-to-undo-it");
}

// init prints, for a hook lefthook holds, the whole entry to paste: docs/teams.md shows the same.
TEST(DocsE2E, TheLefthookEntryInitPrintsIsTheOneTheTeamsPageShows) {
  test::TempHome home;
  test::GitRepo repo(home.Home() + "/team");
  test::WriteScript(repo.Path(".git/hooks/pre-push"), "#!/bin/sh\nlefthook run \"pre-push\" \"$@\"\n");
  auto r = test::RunVorn({"init", "--yes"}, {.cwd = repo.Dir()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The rows below init's warning, indented four blanks.
  std::string entry;
  bool below = false;
  for (const auto& l : base::SplitLines(r.err)) {
    if (l.find(" pre-push left as it is: ") != std::string::npos) {
      below = true;
      continue;
    }
    if (!below) continue;
    if (!l.starts_with("    ")) break;
    entry += l.substr(4) + "\n";
  }
  EXPECT_TRUE(entry.starts_with("pre-push:\n  commands:\n    vorn:\n      use_stdin: true\n      run: "))
      << entry;
  EXPECT_THAT(test::ReadAll(kSource + "/docs/teams.md"), HasSubstr(entry)) << entry;
}

}  // namespace
}  // namespace vorn
