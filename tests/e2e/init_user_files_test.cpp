// `vorn init` among files the user already has: hooks it cannot read, another global hooks
// folder, links in the repository and in the home directory, read-only files. Each keeps its
// bytes, mode and type, and the step that had to leave it says so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/process.h"
#include "support/fake_bin.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

using namespace vorn;

namespace {

namespace fs = std::filesystem;

using test::FormsOf;
using test::ReadAll;
using test::WriteFile;

constexpr const char* kSecret = "c2VjcmV0LXRva2Vu";

class InitUserFilesE2E : public ::testing::Test {
 protected:
  test::TempHome home;
  test::FakeBin bin;
  test::GitRepo repo{home.Root() + "/repo"};
  std::string hooks = repo.Path(".git/hooks");
  std::string codex = home.Home() + "/.codex/config.toml";

  void SetUp() override { bin.Add("vorn-mcp"); }

  // A loud init as a user would run it (file permissions apply even under root), accepting
  // the AGENTS.md offer.
  test::VornResult Init(const std::vector<std::string>& extra = {}) {
    test::RunVornOptions opts;
    opts.cwd = repo.Dir();
    opts.stdin_data = "y\n";
    opts.terminal_stdin = true;
    opts.env = {{"PATH", bin.Dir() + ":/usr/bin:/bin"}};
    opts.file_permissions_apply = true;
    std::vector<std::string> args = {"init", "--name", "Ada Dev", "--email", "ada@example.com"};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::RunVorn(args, opts);
  }

  void Link(const std::string& target, const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::create_symlink(target, path);
  }

  // Every file of the work tree, .git aside, that holds the text.
  std::vector<std::string> WorkTreeFilesHolding(const std::string& text) {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(repo.Dir()); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_symlink() && it->is_regular_file() && ReadAll(it->path()).find(text) != std::string::npos)
        found.push_back(it->path());
    }
    return found;
  }
};

TEST_F(InitUserFilesE2E, UnreadableHooksLinksAndReadOnlyFilesKeepTheirFormAndEachStepWarns) {
  // Hooks of the team that vorn cannot read are someone's, never absent.
  WriteFile(hooks + "/post-commit", "#!/bin/sh\necho team post-commit\n", 0000);
  WriteFile(hooks + "/pre-push", "#!/bin/sh\necho team pre-push\n", 0311);
  // A tracked AGENTS.md that is a link to CLAUDE.md.
  WriteFile(repo.Path("CLAUDE.md"), "# Notes for agents\n", 0640);
  Link("CLAUDE.md", repo.Path("AGENTS.md"));
  repo.Commit("agent notes");
  // A cloned repository whose Claude settings lead to a credential of the user.
  const std::string docker = home.Home() + "/.docker/config.json";
  WriteFile(docker, std::string("{\"auths\": {\"registry.example\": {\"auth\": \"") + kSecret + "\"}}}\n",
            0600);
  Link(docker, repo.Path(".claude/settings.json"));
  WriteFile(codex, "model = \"o3\"\n", 0444);

  const std::vector<std::string> kept = {hooks + "/post-commit",
                                         hooks + "/pre-push",
                                         repo.Path("AGENTS.md"),
                                         repo.Path(".claude/settings.json"),
                                         docker,
                                         codex};
  const auto before = FormsOf(kept);
  const auto claudeBefore = test::FormOf(repo.Path("CLAUDE.md"));

  auto r = Init();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FormsOf(kept), before);
  EXPECT_TRUE(WorkTreeFilesHolding(kSecret).empty());

  EXPECT_NE(r.err.find("left as it is: " + hooks + "/post-commit is not vorn's, so commits are not recorded"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Claude hooks  refusing to follow " + repo.Path(".claude/settings.json") +
                       ": it leads outside " + repo.Dir() + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("MCP           refusing to overwrite " + codex + ": no write permission\n"),
            std::string::npos)
      << r.err;

  // The link inside the repository is written through: CLAUDE.md gets the block, in its mode.
  EXPECT_NE(r.out.find("AGENTS.md     ok: added VORN workflow instructions"), std::string::npos) << r.out;
  const auto claude = test::FormOf(repo.Path("CLAUDE.md"));
  EXPECT_EQ(claude.type, 'f');
  EXPECT_EQ(claude.mode, claudeBefore.mode);
  EXPECT_TRUE(claude.bytes.starts_with("# Notes for agents\n\n# Agents\n")) << claude.bytes;
}

TEST_F(InitUserFilesE2E, LinksLeavingTheRepositoryAreNeitherReadNorWritten) {
  // A .claude folder that is a link out of the repository, and an AGENTS.md that is one too.
  const std::string elsewhere = home.Home() + "/elsewhere";
  WriteFile(elsewhere + "/settings.json", "{\"model\": \"x\"}\n", 0644);
  Link(elsewhere, repo.Path(".claude"));
  WriteFile(home.Home() + "/notes.md", std::string("private ") + kSecret + "\n", 0600);
  Link("../home/notes.md", repo.Path("AGENTS.md"));

  const std::vector<std::string> kept = {elsewhere, repo.Path(".claude"), repo.Path("AGENTS.md"),
                                         home.Home() + "/notes.md"};
  const auto before = FormsOf(kept);
  auto r = Init();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FormsOf(kept), before);
  EXPECT_TRUE(WorkTreeFilesHolding(kSecret).empty());
  EXPECT_NE(r.err.find("Claude hooks  refusing to follow " + repo.Path(".claude/settings.json") +
                       ": it leads outside " + repo.Dir() + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("AGENTS.md     refusing to follow " + repo.Path("AGENTS.md") + ": it leads outside " +
                       repo.Dir() + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Add VORN workflow"), std::string::npos) << r.out;
}

TEST_F(InitUserFilesE2E, ReadOnlyRepositoryFilesAreLeftAloneAndLinksInsideAreWrittenThrough) {
  WriteFile(repo.Path("AGENTS.md"), "# Ours\n", 0444);
  // A .claude folder kept elsewhere in the repository; a Codex configuration kept in dotfiles.
  Link("tools/claude", repo.Path(".claude"));
  fs::create_directories(repo.Path("tools/claude"));
  WriteFile(home.Home() + "/dotfiles/codex.toml", "model = \"o3\"\n", 0600);
  Link("../dotfiles/codex.toml", codex);

  const std::vector<std::string> kept = {repo.Path("AGENTS.md"), repo.Path(".claude"), codex};
  const auto before = FormsOf(kept);
  auto r = Init();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FormsOf(kept), before);
  // No question about a file that cannot take the answer.
  EXPECT_EQ(r.out.find("Add VORN workflow"), std::string::npos) << r.out;
  EXPECT_NE(
      r.err.find("AGENTS.md     refusing to overwrite " + repo.Path("AGENTS.md") + ": no write permission\n"),
      std::string::npos)
      << r.err;

  const auto settings = test::FormOf(repo.Path("tools/claude/settings.json"));
  EXPECT_EQ(settings.type, 'f');
  EXPECT_NE(settings.bytes.find(" capture transcript\""), std::string::npos) << settings.bytes;
  const auto toml = test::FormOf(home.Home() + "/dotfiles/codex.toml");
  EXPECT_EQ(toml.mode, 0600u);
  EXPECT_NE(toml.bytes.find("[mcp_servers.vorn]"), std::string::npos) << toml.bytes;
  EXPECT_NE(r.out.find("MCP           ok: Codex"), std::string::npos) << r.out;
}

// A global core.hooksPath that is not vorn's current machine-wide folder belongs to every
// repository of the machine: neither init nor the quiet reinstall of other commands writes there.
TEST_F(InitUserFilesE2E, AnotherGlobalHooksFolderIsNeverWrittenInto) {
  const std::string userHooks = home.Home() + "/.githooks";
  WriteFile(userHooks + "/pre-commit", "#!/bin/sh\nexit 0\n", 0755);
  WriteFile(userHooks + "/post-commit", "#!/bin/sh\necho mine\n", 0000);
  // Machine-wide scripts left by vorn under another home directory.
  const std::string oldHome = home.Root() + "/old-vorn";
  {
    test::RunVornOptions opts;
    opts.env = {{"VORN_HOME", oldHome}};
    ASSERT_EQ(test::RunVorn({"init", "--global", "--yes"}, opts).status, 0);
  }
  const std::string oldHooks = oldHome + "/hooks";

  struct Case {
    std::string configured;  // the global core.hooksPath, as written
    std::string dir;         // the folder it names
    std::string message;
  };
  const std::vector<Case> cases = {
      {"~/.githooks", userHooks,
       "git config --global core.hooksPath is already set to " + userHooks +
           ", which is not managed by VORN; VORN chains to each repository's own hooks but will not take "
           "over "
           "another global hooks directory. Move those hooks into " +
           home.VornHome() +
           "/hooks (they will be chained from there) or unset the config with `git config --global --unset "
           "core.hooksPath`, then re-run `vorn init --global`"},
      {oldHooks, oldHooks,
       "git config --global core.hooksPath is set to " + oldHooks +
           ", the machine-wide hooks of another VORN home directory; run `vorn init --global` to move them "
           "to " +
           home.VornHome() + "/hooks, or unset the config with `git config --global --unset core.hooksPath`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    test::RunGit(home.Root(), {"config", "--global", "core.hooksPath", c.configured});
    const auto before = FormsOf({c.dir});
    auto r = Init();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("ok: commit metadata and push capture"), std::string::npos) << r.out;
    EXPECT_EQ(FormsOf({c.dir}), before);

    // Any other command in the repository reinstalls quietly and warns the same way.
    test::RunVornOptions opts;
    opts.cwd = repo.Dir();
    opts.file_permissions_apply = true;
    auto bare = test::RunVorn({}, opts);
    EXPECT_EQ(bare.status, 0) << bare.err;
    EXPECT_NE(bare.err.find("warning: VORN lifecycle hooks not installed: " + c.message), std::string::npos)
        << bare.err;
    EXPECT_EQ(FormsOf({c.dir}), before);
  }
  EXPECT_FALSE(fs::exists(hooks + "/post-commit"));
}

}  // namespace
