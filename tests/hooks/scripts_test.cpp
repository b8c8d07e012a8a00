// The generated script texts: byte-exact against the golden files, valid for dash and bash,
// and quoting that hands the shell exactly the embedded path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "hooks/hooks.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::hooks {
namespace {

namespace fs = std::filesystem;

using test::ReadAll;
using test::WriteFile;
using test::WriteScript;

const std::string kGoldenVORN = "/opt/vorn tools/bin/vorn";
const std::string kGoldenDir = "/home/dev/.vorn/hooks";

std::string Golden(const std::string& rel) {
  const std::string path = std::string(VORN_TEST_SOURCE_DIR) + "/tests/hooks/golden/" + rel;
  EXPECT_TRUE(fs::exists(path)) << path;
  return ReadAll(path);
}

std::vector<std::string> AvailableShells() {
  std::vector<std::string> shells;
  for (const char* s : {"dash", "bash"})
    if (platform::LookPath(s)) shells.emplace_back(s);
  return shells;
}

TEST(HookScripts, RepoScriptsMatchGoldenFiles) {
  auto scripts = repoHookScripts(kGoldenVORN);
  std::vector<std::string> names;
  for (const auto& [name, content] : scripts) {
    names.push_back(name);
    EXPECT_EQ(content, Golden("repo/" + name)) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"prepare-commit-msg", "post-commit", "post-rewrite", "pre-push"}));
}

TEST(HookScripts, GlobalScriptsMatchGoldenFilesInTableOrder) {
  const std::vector<std::string> expected = {
      "prepare-commit-msg", "post-commit",       "post-rewrite",       "pre-push",
      "applypatch-msg",     "pre-applypatch",    "post-applypatch",    "pre-commit",
      "pre-merge-commit",   "commit-msg",        "pre-rebase",         "post-checkout",
      "post-merge",         "pre-auto-gc",       "post-index-change",  "sendemail-validate",
      "update",             "post-update",       "reference-transaction", "pre-receive",
      "post-receive"};
  EXPECT_EQ(GlobalHookNames(), expected);
  for (const auto& spec : globalHookSpecs()) {
    EXPECT_EQ(globalHookScript(spec, kGoldenVORN, kGoldenDir), Golden("global/" + spec.name)) << spec.name;
  }
  // The directory is cleaned before it is quoted; a blank executable becomes the bare word.
  const auto& first = globalHookSpecs().front();
  EXPECT_EQ(globalHookScript(first, kGoldenVORN, "/home/dev/.vorn//hooks/"),
            globalHookScript(first, kGoldenVORN, kGoldenDir));
  EXPECT_NE(globalHookScript(first, "  ", kGoldenDir).find("vorn_bin='vorn'\n"), std::string::npos);
  EXPECT_NE(repoHookScripts("").front().second.find("vorn_bin='vorn'\n"), std::string::npos);
}

TEST(HookScripts, EveryScriptParsesUnderDashAndBash) {
  auto shells = AvailableShells();
  ASSERT_FALSE(shells.empty()) << "neither dash nor bash found";
  test::TempHome home;
  std::vector<std::string> files;
  // An awkward path too, so the quoting itself stays valid shell.
  const std::string odd = "/o'dd $x/`b` dir/vorn";
  for (const auto& [name, content] : repoHookScripts(odd)) {
    files.push_back(home.Tmp() + "/repo-" + name);
    WriteScript(files.back(), content);
  }
  for (const auto& spec : globalHookSpecs()) {
    files.push_back(home.Tmp() + "/global-" + spec.name);
    WriteScript(files.back(), globalHookScript(spec, odd, "/h'o $me/`x`/hooks"));
  }
  for (const auto& shell : shells) {
    for (const auto& file : files) {
      auto r = platform::Run({shell, "-n", file});
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->exit_code, 0) << shell << " -n " << file << "\n" << r->err;
    }
  }
}

TEST(HookScripts, QuotedPathReadsBackExactly) {
  auto shells = AvailableShells();
  ASSERT_FALSE(shells.empty());
  test::TempHome home;
  const std::vector<std::string> paths = {
      "/plain/vorn", "/it's/vorn", "/cost $HOME/vorn", "/tick `id`/vorn", "/two  blanks/vorn",
      "/all 'of' $(them) `x` \\ \"q\"/vorn", "/ends in quote'"};
  for (const auto& shell : shells) {
    for (const auto& path : paths) {
      // The first resolver line alone: it assigns vorn_bin.
      std::string resolver = repoVORNResolver(path);
      std::string line = resolver.substr(0, resolver.find('\n') + 1);
      const std::string file = home.Tmp() + "/resolver.sh";
      WriteFile(file, line, 0644);
      auto r = platform::Run({shell, "-c", ". \"$1\"; printf '%s' \"$vorn_bin\"", "sh", file});
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->exit_code, 0) << r->err;
      EXPECT_EQ(r->out, path) << shell;
      // The global resolver and the directory line of the preamble quote the same way.
      EXPECT_EQ(globalVORNResolver(path).substr(0, line.size()), line);
    }
  }
}

}  // namespace
}  // namespace vorn::hooks
