// The per-repository installer, its lookups and the choice of the embedded executable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "hooks/hooks.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::hooks {
namespace {

namespace fs = std::filesystem;

using test::ReadAll;
using test::WriteScript;

const std::vector<std::string> kRepoHooks = {"prepare-commit-msg", "post-commit", "post-rewrite",
                                             "pre-push",           "commit-msg",  "applypatch-msg"};

struct FileStamp {
  ino_t ino;
  timespec mtime;
  mode_t mode;
};
FileStamp Stamp(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim, st.st_mode & 07777};
}
bool SameStamp(const FileStamp& a, const FileStamp& b) {
  return a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

class InstallTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
  std::string hooksDir() const { return repo.Path(".git/hooks"); }
  const std::string vorn = "/opt/vorn/bin/vorn";
};

TEST_F(InstallTest, WritesItsScriptsAndASecondRunTouchesNothing) {
  ASSERT_FALSE(IsInstalled(repo.Dir()));
  ASSERT_TRUE(Install({repo.Dir(), vorn}));
  std::map<std::string, FileStamp> before;
  for (const auto& [name, content] : repoHookScripts(vorn)) {
    const std::string path = hooksDir() + "/" + name;
    EXPECT_EQ(ReadAll(path), content) << name;
    before[name] = Stamp(path);
    EXPECT_EQ(before[name].mode, 0755u) << name;
  }
  EXPECT_TRUE(IsInstalled(repo.Dir()));
  // From a subdirectory too: the root is only a path inside the repository.
  fs::create_directories(repo.Path("sub/dir"));
  EXPECT_TRUE(IsInstalled(repo.Path("sub/dir")));

  ASSERT_TRUE(Install({repo.Path("sub/dir"), vorn}));
  for (const auto& name : kRepoHooks)
    EXPECT_TRUE(SameStamp(before[name], Stamp(hooksDir() + "/" + name))) << name;

  // A new executable location rewrites our own scripts, with the mode put back.
  ::chmod((hooksDir() + "/post-commit").c_str(), 0700);
  ASSERT_TRUE(Install({repo.Dir(), "/elsewhere/vorn"}));
  EXPECT_EQ(ReadAll(hooksDir() + "/post-commit"), repoHookScripts("/elsewhere/vorn")[1].second);
  EXPECT_EQ(Stamp(hooksDir() + "/post-commit").mode, 0755u);
  // No temp files are left beside the scripts.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(hooksDir()))
    entries += !e.path().filename().string().ends_with(".sample");
  EXPECT_EQ(entries, kRepoHooks.size());
}

TEST_F(InstallTest, RefusesForeignHooksAndTakesOverOnlyItsOwn) {
  struct Case {
    std::string name;
    std::string content;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"post-commit", "#!/bin/sh\necho mine\n", true},
      {"post-commit", "#!/bin/sh\n# vorn capture pre-push hook\n", true},  // old marker: pre-push only
      {"pre-push", "#!/bin/sh\n# vorn capture pre-push hook\nvorn capture push\n", false},
      {"pre-push", "#!/bin/sh\nexit 1\n", true},
      {"prepare-commit-msg", "#!/bin/sh\n# vorn lifecycle hooks\nold body\n", false},
      {"commit-msg", "#!/bin/sh\n# vorn lifecycle hooks\nold body\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.content);
    fs::remove_all(hooksDir());
    const std::string path = hooksDir() + "/" + c.name;
    WriteScript(path, c.content);
    auto st = Install({repo.Dir(), vorn});
    if (c.refused) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, "refusing to overwrite existing " + c.name + " hook at " + path +
                                        "; preserve or chain it before retrying vorn init");
      EXPECT_EQ(ReadAll(path), c.content);
      EXPECT_FALSE(IsInstalled(repo.Dir()));
    } else {
      ASSERT_TRUE(st) << st.error().message;
      EXPECT_NE(ReadAll(path), c.content);
      EXPECT_TRUE(IsInstalled(repo.Dir()));
    }
  }
}

// commit-msg takes only a free slot or its own: someone else's stays, the rest is installed and
// a second run neither writes nor asks git more than a current installation does.
TEST_F(InstallTest, ForeignCommitMsgStaysWithoutARefusal) {
  const std::string own = "#!/bin/sh\necho lint \"$1\"\n";
  WriteScript(hooksDir() + "/commit-msg", own);
  ASSERT_TRUE(Install({repo.Dir(), vorn}));
  EXPECT_EQ(ReadAll(hooksDir() + "/commit-msg"), own);
  for (const auto& [name, content] : repoHookScripts(vorn)) {
    if (name != "commit-msg") {
      EXPECT_EQ(ReadAll(hooksDir() + "/" + name), content) << name;
    }
  }
  EXPECT_TRUE(IsInstalled(repo.Dir()));
  const FileStamp before = Stamp(hooksDir() + "/post-commit");
  ASSERT_TRUE(Install({repo.Dir(), vorn}));
  EXPECT_TRUE(SameStamp(before, Stamp(hooksDir() + "/post-commit")));
  EXPECT_EQ(ReadAll(hooksDir() + "/commit-msg"), own);
}

// Beside someone else's hooks every free slot is written; each taken slot is left and named.
TEST_F(InstallTest, EveryFreeSlotIsWrittenBesideForeignHooks) {
  const std::vector<std::vector<std::string>> cases = {
      {"post-commit"}, {"prepare-commit-msg", "pre-push"}, {"commit-msg", "post-rewrite"}, kRepoHooks};
  for (const auto& taken : cases) {
    SCOPED_TRACE(base::Join(taken, ","));
    fs::remove_all(hooksDir());
    for (const auto& name : taken) WriteScript(hooksDir() + "/" + name, "#!/bin/sh\necho mine\n");
    auto r = InstallRepoHooks({repo.Dir(), vorn});
    ASSERT_TRUE(r) << r.error().message;
    std::vector<std::string> left;
    for (const auto& l : r->Left) {
      left.push_back(l.Name);
      EXPECT_EQ(l.Path, hooksDir() + "/" + l.Name);
      EXPECT_EQ(l.EditPath, l.Path);
    }
    std::vector<std::string> want;
    for (const auto& [name, content] : repoHookScripts(vorn)) {
      const bool isTaken = std::find(taken.begin(), taken.end(), name) != taken.end();
      if (isTaken) want.push_back(name);
      EXPECT_EQ(ReadAll(hooksDir() + "/" + name), isTaken ? "#!/bin/sh\necho mine\n" : content) << name;
    }
    EXPECT_EQ(left, want);
  }
}

// A foreign hook that holds the line, anywhere and indented, is vorn's part done: not left, and
// installed. A line that only looks like it is not.
TEST_F(InstallTest, AForeignHookHoldingTheLineCountsAsInstalled) {
  ASSERT_TRUE(Install({repo.Dir(), vorn}));
  for (const std::string& name : kRepoHooks) {
    SCOPED_TRACE(name);
    const std::string line = ForeignHookLine(name);
    ASSERT_FALSE(line.empty());
    const std::string path = hooksDir() + "/" + name;
    const std::string held = "#!/bin/sh\nif true; then\n  " + line + "  \nfi\necho mine\n";
    WriteScript(path, held);
    auto r = InstallRepoHooks({repo.Dir(), vorn});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->Left.empty());
    EXPECT_TRUE(IsInstalled(repo.Dir()));
    EXPECT_EQ(ReadAll(path), held);

    for (const std::string& near : {"# " + line, base::ReplaceAll(line, "vorn ", "vorm ")}) {
      WriteScript(path, "#!/bin/sh\n" + near + "\n");
      r = InstallRepoHooks({repo.Dir(), vorn});
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_EQ(r->Left.size(), 1u) << near;
      EXPECT_EQ(r->Left[0].Name, name);
      if (!optionalRepoHook(name)) {
        EXPECT_FALSE(IsInstalled(repo.Dir())) << near;
      }
    }
    fs::remove(path);
    ASSERT_TRUE(Install({repo.Dir(), vorn}));
  }
}

// husky 9 points core.hooksPath at .husky/_, whose shims run .husky/<name>: that file is where
// the line goes, and where it is looked for.
TEST_F(InstallTest, HuskyShimsSendTheLineToTheScriptBehindThem) {
  const std::string shims = repo.Path(".husky/_");
  const std::string shim = "#!/usr/bin/env sh\n. \"$(dirname \"$0\")/h\"\n";
  for (const auto& name : kRepoHooks) WriteScript(shims + "/" + name, shim);
  repo.Git("config", "core.hooksPath", ".husky/_");
  auto r = InstallRepoHooks({repo.Dir(), vorn});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->Left.size(), kRepoHooks.size());
  for (const auto& l : r->Left) {
    EXPECT_EQ(l.Path, shims + "/" + l.Name);
    EXPECT_EQ(l.EditPath, repo.Path(".husky/" + l.Name));
    EXPECT_EQ(l.Manager, HookManager::Husky);
  }
  EXPECT_FALSE(IsInstalled(repo.Dir()));

  for (const std::string name : {"prepare-commit-msg", "post-commit", "post-rewrite", "pre-push"})
    WriteScript(repo.Path(".husky/" + name), "npx lint-staged\n" + ForeignHookLine(name) + "\n");
  r = InstallRepoHooks({repo.Dir(), vorn});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->Left.size(), 2u);
  EXPECT_EQ(r->Left[0].Name, "commit-msg");
  EXPECT_EQ(r->Left[1].Name, "applypatch-msg");
  EXPECT_TRUE(IsInstalled(repo.Dir()));
  for (const auto& name : kRepoHooks) EXPECT_EQ(ReadAll(shims + "/" + name), shim) << name;
  // The same shim outside a folder named _ is a hook of its own.
  EXPECT_EQ(huskyScriptBehind(repo.Path(".githooks"), "post-commit", shim), "");
}

// lefthook and the pre-commit framework write the hook from a file at the top of the work tree:
// a hook of theirs counts once that file holds vorn's entry for the hook, and not before.
TEST_F(InstallTest, LefthookAndPreCommitHooksCountWithVornsEntryInTheirConfiguration) {
  struct Case {
    std::string hook, config, entry;
  };
  const std::string lefthook =
      "#!/bin/sh\ncall_lefthook()\n{\n  lefthook \"$@\"\n}\ncall_lefthook run \"post-commit\" \"$@\"\n";
  const std::string precommit =
      "#!/usr/bin/env bash\n# File generated by pre-commit: https://pre-commit.com\n";
  const std::vector<Case> cases = {
      {lefthook, "lefthook.yml",
       "post-commit:\n  commands:\n    vorn:\n      run: " + LefthookRun("post-commit") + "\n"},
      {precommit, ".pre-commit-config.yaml",
       "repos:\n  - repo: local\n    hooks:\n      - id: vorn-post-commit\n        name: vorn\n        "
       "entry: " +
           PreCommitEntry("post-commit") + "\n        language: system\n        stages: [post-commit]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    fs::remove_all(hooksDir());
    WriteScript(hooksDir() + "/post-commit", c.hook);
    auto r = InstallRepoHooks({repo.Dir(), vorn});
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->Left.size(), 1u);
    EXPECT_NE(r->Left[0].Manager, HookManager::None);
    EXPECT_FALSE(IsInstalled(repo.Dir()));
    test::WriteFile(repo.Path(c.config), c.entry);
    r = InstallRepoHooks({repo.Dir(), vorn});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->Left.empty());
    EXPECT_TRUE(IsInstalled(repo.Dir()));
    EXPECT_EQ(ReadAll(hooksDir() + "/post-commit"), c.hook);
    fs::remove(repo.Path(c.config));
  }
  EXPECT_EQ(PreCommitEntry("pre-push"), "");
  EXPECT_EQ(PreCommitEntry("post-rewrite"), "");
}

// lefthook hands a command git's input only with `use_stdin: true` in that command's own keys:
// vorn's pre-push entry without it does vorn's part of nothing, and the slot says which file
// holds it. lefthook.yml's shapes: the key before or after `run:`, a `jobs:` list, another
// command's key, a false one.
TEST_F(InstallTest, LefthookPrePushEntryCountsOnlyWithUseStdin) {
  const std::string run = "run: " + LefthookRun("pre-push");
  struct Case {
    const char* what;
    std::string config;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"use_stdin after run", "pre-push:\n  commands:\n    vorn:\n      " + run + "\n      use_stdin: true\n",
       true},
      {"use_stdin before run, as init prints it", LefthookEntry("pre-push"), true},
      {"a jobs list", "pre-push:\n  jobs:\n    - name: vorn\n      use_stdin: true\n      " + run + "\n",
       true},
      {"a jobs item that opens with run", "pre-push:\n  jobs:\n    - " + run + "\n      use_stdin: true\n",
       true},
      {"no use_stdin", "pre-push:\n  commands:\n    vorn:\n      " + run + "\n", false},
      {"use_stdin false", "pre-push:\n  commands:\n    vorn:\n      use_stdin: false\n      " + run + "\n",
       false},
      {"use_stdin of another command",
       "pre-push:\n  commands:\n    team:\n      use_stdin: true\n      run: echo team\n    vorn:\n      " +
           run + "\n",
       false},
      {"use_stdin of the next jobs item",
       "pre-push:\n  jobs:\n    - name: vorn\n      " + run + "\n    - name: team\n      use_stdin: true\n",
       false},
  };
  const std::string hook = "#!/bin/sh\ncall_lefthook run \"pre-push\" \"$@\"\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(hooksDir());
    WriteScript(hooksDir() + "/pre-push", hook);
    test::WriteFile(repo.Path("lefthook.yml"), c.config);
    auto r = InstallRepoHooks({repo.Dir(), vorn});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(IsInstalled(repo.Dir()), c.counts);
    bool left = false;
    for (const auto& l : r->Left)
      if (l.Name == "pre-push") {
        left = true;
        EXPECT_EQ(l.EntryWithoutInput, c.counts ? "" : repo.Path("lefthook.yml"));
      }
    EXPECT_EQ(left, !c.counts);
  }
  // post-commit reads no input: its entry needs no use_stdin.
  EXPECT_EQ(lefthookEntryWithoutInput("post-commit", repo.Dir()), "");
  EXPECT_EQ(LefthookEntry("post-commit").find("use_stdin"), std::string::npos);
}

// What init, the doctor and every warning say a slot left costs: a sentence of its own per hook.
TEST(ForeignHookCost, SaysWhatEachSlotLoses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"prepare-commit-msg", "commits get no revision id and are not recorded"},
      {"post-commit", "commits are not recorded"},
      {"commit-msg",
       "an editor message left untouched or emptied is committed with the revision trailer alone instead of "
       "being cancelled"},
      {"post-rewrite", "amends and rebases are not followed"},
      {"pre-push", "pushes are not captured"},
      {"pre-commit", ""},
  };
  for (const auto& [name, cost] : cases) EXPECT_EQ(std::string(ForeignHookCost(name)), cost) << name;
}

// The pre-commit framework installed over vorn's script keeps it as <hook>.legacy and runs it
// first: that slot is vorn's (named so), the framework's hook stays, and the copy is vorn's to
// keep current. Where the framework would not run it (not executable) or it is not vorn's, the
// slot is left.
TEST_F(InstallTest, ThePreCommitFrameworksLegacyCopyOfVornsScriptCountsAndIsKeptCurrent) {
  const std::string framework =
      "#!/usr/bin/env bash\n# File generated by pre-commit: https://pre-commit.com\nexec pre-commit \"$@\"\n";
  const auto scripts = repoHookScripts(vorn);
  ASSERT_TRUE(Install({repo.Dir(), "/opt/older/vorn"}));
  for (const std::string name : {"pre-push", "post-commit", "commit-msg"}) {
    SCOPED_TRACE(name);
    const std::string path = hooksDir() + "/" + name, legacy = path + ".legacy";
    fs::rename(path, legacy);
    WriteScript(path, framework);

    auto r = InstallRepoHooks({repo.Dir(), vorn});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->Left.empty());
    auto slot = std::ranges::find(r->Slots, name, &HookSlot::Name);
    ASSERT_NE(slot, r->Slots.end());
    EXPECT_EQ(slot->Holder, SlotHolder::Manager);
    EXPECT_EQ(slot->Manager, HookManager::PreCommit);
    EXPECT_EQ(slot->VORNPart, legacy);
    // commit-msg names no executable: an older installation's is already today's text.
    EXPECT_EQ(slot->Written, name != "commit-msg");
    EXPECT_EQ(ReadAll(path), framework);
    EXPECT_EQ(ReadAll(legacy),
              std::ranges::find(scripts, name, &std::pair<std::string, std::string>::first)->second);
    EXPECT_TRUE(IsInstalled(repo.Dir()));
    // Current now: nothing more to write.
    r = InstallRepoHooks({repo.Dir(), vorn});
    ASSERT_TRUE(r);
    EXPECT_FALSE(std::ranges::find(r->Slots, name, &HookSlot::Name)->Written);

    ::chmod(legacy.c_str(), 0644);
    r = InstallRepoHooks({repo.Dir(), vorn});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Left.size(), 1u);
    EXPECT_EQ(r->Left[0].Manager, HookManager::PreCommit);
    if (!optionalRepoHook(name)) {
      EXPECT_FALSE(IsInstalled(repo.Dir()));
    }
    WriteScript(legacy, "#!/bin/sh\necho the team's own\n");
    r = InstallRepoHooks({repo.Dir(), vorn});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Left.size(), 1u);
    EXPECT_EQ(ReadAll(legacy), "#!/bin/sh\necho the team's own\n");
    fs::remove(legacy);
    fs::remove(path);
    ASSERT_TRUE(Install({repo.Dir(), "/opt/older/vorn"}));
  }
}

// A slot's state for the doctor, with nothing written: free slots are free, the rest as the
// installer would find them.
TEST_F(InstallTest, RepoHookSlotsWritesNothing) {
  WriteScript(hooksDir() + "/pre-push", "#!/bin/sh\necho mine\n");
  auto state = RepoHookSlots(repo.Dir());
  ASSERT_TRUE(state) << state.error().message;
  ASSERT_EQ(state->Slots.size(), kRepoHooks.size());
  for (const auto& slot : state->Slots) {
    EXPECT_EQ(slot.Holder, slot.Name == "pre-push" ? SlotHolder::Left : SlotHolder::Free) << slot.Name;
    EXPECT_FALSE(slot.Written);
  }
  ASSERT_EQ(state->Left.size(), 1u);
  EXPECT_EQ(state->Left[0].Name, "pre-push");
  EXPECT_FALSE(fs::exists(hooksDir() + "/post-commit"));
  EXPECT_FALSE(IsInstalled(*state));
}

// Hooks other tools write are named after them, so init can say where the entry goes.
TEST(ForeignHookManager, KnowsTheToolsThatWriteHooks) {
  const std::vector<std::pair<std::string, HookManager>> cases = {
      {"#!/bin/sh\ncall_lefthook run \"post-commit\" \"$@\"\n", HookManager::Lefthook},
      {"#!/usr/bin/env bash\n# File generated by pre-commit: https://pre-commit.com\n",
       HookManager::PreCommit},
      {"#!/usr/bin/env sh\n. \"$(dirname -- \"$0\")/_/husky.sh\"\nnpm test\n", HookManager::Husky},
      {"#!/bin/sh\necho mine\n", HookManager::None},
  };
  for (const auto& [content, want] : cases) EXPECT_EQ(foreignHookManager(content), want) << content;
}

// The line run as a hook of someone else's would run it: vorn gets the hook's arguments and
// git's input byte for byte, what follows the line still reads that input, and where no vorn is
// on the search path the line does nothing and the hook goes on, also under `sh -e`.
TEST(ForeignHookLine, HandsVornTheArgumentsAndInputAndLetsTheHookGoOn) {
  test::TempHome home;
  const std::string dir = home.Root() + "/hook";
  fs::create_directories(dir);
  const std::string fakeDir = home.Root() + "/bin";
  const std::string seen = home.Root() + "/vorn.stdin";
  WriteScript(fakeDir + "/vorn", "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" + home.Root() +
                                     "/vorn.args'\ncat > '" + seen + "'\necho vorn-stdout\n");
  const std::string msg = dir + "/COMMIT_EDITMSG";
  test::WriteFile(msg, "subject\n");
  test::WriteFile(msg + ".vorn-prepared", "note\n");
  const std::string refs =
      "refs/heads/main 1111111111111111111111111111111111111111 refs/heads/main "
      "0000000000000000000000000000000000000000\nrefs/heads/x 22 refs/heads/x 33";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string vornArgs;
  };
  const std::vector<Case> cases = {
      {"prepare-commit-msg",
       {msg, "message"},
       "",
       "__hooks prepare-commit-msg --message-path " + msg + " --source message"},
      {"commit-msg", {msg}, "", "__hooks commit-msg --message-path " + msg},
      {"post-commit", {}, "", "__hooks post-commit"},
      {"post-rewrite", {"amend"}, "aaa bbb\nccc ddd\n", "__hooks post-rewrite"},
      {"pre-push", {"origin", "https://example.invalid/r.git"}, refs, "capture push --remote origin --stdin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The user's own steps after the line: what they read, and that they ran.
    const std::string hook = dir + "/" + c.name;
    WriteScript(hook, "#!/bin/sh\n" + ForeignHookLine(c.name) + "\nprintf 'rest read [%s]\\n' \"$(cat)\"\n");
    for (const bool withVorn : {true, false}) {
      SCOPED_TRACE(withVorn ? "vorn on the search path" : "no vorn");
      fs::remove(seen);
      fs::remove(home.Root() + "/vorn.args");
      platform::RunOptions opts;
      opts.cwd = dir;
      opts.stdin_data = c.input;
      opts.env_set = {{"PATH", (withVorn ? fakeDir + ":" : std::string()) + "/usr/bin:/bin"}};
      std::vector<std::string> argv{"/bin/sh", "-e", hook};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      auto r = platform::Run(argv, opts);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->exit_code, 0) << r->err;
      std::string rest = c.input;
      while (rest.ends_with('\n')) rest.pop_back();  // $(cat) drops them
      EXPECT_NE(r->out.find("rest read [" + rest + "]"), std::string::npos) << r->out;
      if (!withVorn) {
        EXPECT_FALSE(fs::exists(home.Root() + "/vorn.args"));
        continue;
      }
      EXPECT_EQ(ReadAll(home.Root() + "/vorn.args"), c.vornArgs + "\n");
      if (ForeignHookReadsInput(c.name)) {
        EXPECT_EQ(ReadAll(seen), c.input);
      }
      // pre-push's standard output is `git push`'s: vorn's goes to standard error.
      if (c.name == "pre-push") {
        EXPECT_EQ(r->out.find("vorn-stdout"), std::string::npos) << r->out;
        EXPECT_NE(r->err.find("vorn-stdout"), std::string::npos) << r->err;
      }
    }
  }
  // commit-msg starts nothing without prepare-commit-msg's note (every `-m` commit).
  fs::remove(msg + ".vorn-prepared");
  fs::remove(home.Root() + "/vorn.args");
  platform::RunOptions opts;
  opts.env_set = {{"PATH", fakeDir + ":/usr/bin:/bin"}};
  auto r = platform::Run({"/bin/sh", "-e", dir + "/commit-msg", msg}, opts);
  ASSERT_TRUE(r && r->ok());
  EXPECT_FALSE(fs::exists(home.Root() + "/vorn.args"));
}

// A hook that cannot be read is someone's: a link to nothing cannot be read by anyone.
TEST_F(InstallTest, HookThatCannotBeReadIsNeverReplaced) {
  fs::create_directories(hooksDir());
  const std::string path = hooksDir() + "/post-rewrite";
  fs::create_symlink(home.Root() + "/gone", path);
  auto st = Install({repo.Dir(), vorn});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "refusing to overwrite existing post-rewrite hook at " + path +
                                    "; preserve or chain it before retrying vorn init");
  EXPECT_TRUE(fs::is_symlink(path));

  const std::string global = home.VornHome() + "/hooks/update";
  fs::create_directories(home.VornHome() + "/hooks");
  fs::create_symlink(home.Root() + "/gone", global);
  auto g = InstallGlobal({}, {"", vorn});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, "refusing to overwrite non-VORN script at " + global +
                                   "; move it aside before retrying `vorn init --global`");
  EXPECT_TRUE(fs::is_symlink(global));

  // A pipe at a hook's path is read by no one either, and never waited on.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto piped = Install({repo.Dir(), vorn});
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message, st.error().message);
  EXPECT_FALSE(IsInstalled(repo.Dir()));
  EXPECT_TRUE(fs::is_fifo(path));
}

// A hooks directory that a global or system core.hooksPath names is every repository's; only
// the repository's own setting sends the scripts elsewhere.
TEST_F(InstallTest, WritesOnlyIntoTheRepositoryOwnHooksDirectory) {
  const std::string system = home.Root() + "/gitconfig-system";
  test::WriteFile(system, "");
  home.Unset("GIT_CONFIG_NOSYSTEM");
  home.Set("GIT_CONFIG_SYSTEM", system);
  struct Case {
    std::string scope;
    std::string dir;
  };
  const std::vector<Case> cases = {{"global", home.Home() + "/.githooks"},
                                   {"system", home.Root() + "/site-hooks"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    fs::create_directories(c.dir);
    repo.Git("config", "--" + c.scope, "core.hooksPath", c.dir);
    auto st = Install({repo.Dir(), vorn});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, foreignHooksPathError(c.scope, c.dir, home.VornHome() + "/hooks").message);
    EXPECT_TRUE(fs::is_empty(c.dir));
    EXPECT_FALSE(fs::exists(hooksDir() + "/post-commit"));
    // The repository's own setting wins, and there the scripts go.
    repo.Git("config", "core.hooksPath", ".githooks");
    ASSERT_TRUE(Install({repo.Dir(), vorn}));
    EXPECT_TRUE(IsInstalled(repo.Dir()));
    EXPECT_TRUE(fs::is_empty(c.dir));
    repo.Git("config", "--unset", "core.hooksPath");
    repo.Git("config", "--" + c.scope, "--unset", "core.hooksPath");
  }
}

// Scripts of an older text (they asked git for the repository top; a prepare-commit-msg that
// kept its shell waiting on vorn) are ours and count as installed; the next installation
// replaces them.
TEST_F(InstallTest, OlderScriptsAreReplaced) {
  // An older text of the set's script, with this test's executable in it.
  auto older = [&](const std::string& set, const std::string& name) {
    std::string text =
        ReadAll(std::string(VORN_TEST_SOURCE_DIR) + "/tests/hooks/golden/older/" + set + "/" + name);
    EXPECT_FALSE(text.empty()) << set << "/" << name;
    return base::ReplaceAll(text, "'/opt/vorn tools/bin/vorn'", shellQuote(vorn));
  };
  auto put = [&](const std::string& set, const std::string& name) {
    WriteScript(hooksDir() + "/" + name, older(set, name));
  };
  // Counted as installed, and the next installation leaves the current texts.
  auto expectReplaced = [&] {
    EXPECT_TRUE(IsInstalled(repo.Dir()));
    ASSERT_TRUE(Install({repo.Dir(), vorn}));
    for (const auto& [name, content] : repoHookScripts(vorn))
      EXPECT_EQ(ReadAll(hooksDir() + "/" + name), content) << name;
  };
  // The older sets held no applypatch-msg; an installation adds it.
  const std::vector<std::string> olderSet(kRepoHooks.begin(), kRepoHooks.begin() + 5);
  const std::vector<std::string> withoutCommitMsg(kRepoHooks.begin(), kRepoHooks.begin() + 4);

  for (const auto& name : withoutCommitMsg) {
    ASSERT_NE(older("repo", name).find("rev-parse --show-toplevel"), std::string::npos) << name;
    put("repo", name);
  }
  expectReplaced();

  ASSERT_EQ(older("repo-forked", "prepare-commit-msg").find("exec "), std::string::npos);
  put("repo-forked", "prepare-commit-msg");
  expectReplaced();

  // The four of the text that ran capture once per pushed ref, without commit-msg: installed,
  // and brought up to the current five.
  fs::remove_all(hooksDir());
  for (const auto& name : withoutCommitMsg) put("repo-per-ref", name);
  expectReplaced();

  // The five whose post-commit and post-rewrite waited on vorn, which found vorn on the search
  // path in a subshell and started vorn for every message and every pick: brought up to date.
  fs::remove_all(hooksDir());
  for (const auto& name : olderSet) put("repo-waiting", name);
  EXPECT_NE(ReadAll(hooksDir() + "/post-commit").find("$(command -v vorn"), std::string::npos);
  expectReplaced();

  // The post-rewrite that started vorn for every amend, beside the current others.
  ASSERT_EQ(older("repo-amend-twice", "post-rewrite").find("amend"), std::string::npos);
  put("repo-amend-twice", "post-rewrite");
  expectReplaced();
}

TEST_F(InstallTest, IsInstalledWantsAllFourWithTheMarker) {
  ASSERT_TRUE(Install({repo.Dir(), vorn}));
  fs::remove(hooksDir() + "/post-rewrite");
  EXPECT_FALSE(IsInstalled(repo.Dir()));
  ASSERT_TRUE(Install({repo.Dir(), vorn}));
  WriteScript(hooksDir() + "/pre-push", "#!/bin/sh\n# vorn capture pre-push hook\n");
  EXPECT_FALSE(IsInstalled(repo.Dir()));
  EXPECT_FALSE(IsInstalled(home.Root()));  // not a repository
}

TEST_F(InstallTest, HonoursTheRepositoryHooksPath) {
  repo.Git("config", "core.hooksPath", ".githooks");
  auto dir = ResolveHooksDir({}, repo.Dir());
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, repo.Path(".githooks"));
  ASSERT_TRUE(Install({repo.Dir(), vorn}));
  for (const auto& name : kRepoHooks) EXPECT_TRUE(fs::exists(repo.Path(".githooks/" + name))) << name;
  EXPECT_FALSE(fs::exists(hooksDir() + "/post-commit"));
}

TEST_F(InstallTest, ResolveHooksDirErrors) {
  auto blank = ResolveHooksDir({}, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "repo root required");
  auto outside = ResolveHooksDir({}, home.Root());
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().message.starts_with("git rev-parse --git-path hooks: exit status 128\nfatal: "))
      << outside.error().message;
  auto st = Install({home.Root(), vorn});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("git rev-parse --git-path hooks: ")) << st.error().message;
}

TEST_F(InstallTest, WritesNothingBehindTheMachineWideDirectory) {
  auto global = InstallGlobal({}, {"", vorn});
  ASSERT_TRUE(global) << global.error().message;
  ASSERT_TRUE(Install({repo.Dir(), vorn}));
  EXPECT_FALSE(fs::exists(hooksDir() + "/post-commit"));
  EXPECT_TRUE(IsInstalled(repo.Dir()));
}

// The path written into the scripts reaches the shell as one literal word: a commit runs
// exactly the program at that path, however odd its name, at the top of the work tree (where
// it takes the repository from), also when git is started in a subfolder.
TEST_F(InstallTest, CommitRunsTheEmbeddedProgramAtAnOddPath) {
  const std::string dir = home.Root() + "/it's $HOME `id` dir";
  const std::string log = home.Root() + "/calls.log";
  const std::string fake = dir + "/vorn";
  WriteScript(fake, "#!/bin/sh\nprintf '%s: %s\\n' \"$(pwd -P)\" \"$*\" >> '" + log + "'\n");
  ASSERT_TRUE(Install({repo.Dir(), fake}));
  repo.Write("sub/a.txt", "a\n");
  repo.TryGit({"add", "-A"});
  platform::RunOptions in_sub;
  in_sub.cwd = repo.Path("sub");
  ASSERT_EQ(repo.TryGit({"commit", "-q", "-m", "first"}, in_sub).exit_code, 0);
  const std::string top = fs::canonical(repo.Dir()).string();
  EXPECT_EQ(ReadAll(log),
            top + ": __hooks prepare-commit-msg --message-path .git/COMMIT_EDITMSG --source message\n" + top +
                ": __hooks post-commit\n");
}

TEST_F(InstallTest, PerRepositoryScriptsToleratesMissingOrFailingProgram) {
  // No program at the path and none on the search path: every script steps aside.
  ASSERT_TRUE(Install({repo.Dir(), home.Root() + "/missing/vorn"}));
  repo.Write("a.txt", "a\n");
  repo.Commit("no vorn anywhere");

  // A failing post-commit adapter leaves the commit standing (vorn itself says why); a failing
  // prepare-commit-msg stops the commit.
  const std::string fake = home.Root() + "/bin/vorn";
  WriteScript(fake,
              "#!/bin/sh\ncase \"$2\" in post-commit) exit 3 ;; prepare-commit-msg) exit \"${FAKE_PCM:-0}\" "
              ";; esac\n");
  ASSERT_TRUE(Install({repo.Dir(), fake}));
  repo.Write("b.txt", "b\n");
  platform::RunOptions opts;
  repo.TryGit({"add", "-A"});
  auto r = repo.TryGit({"commit", "-q", "-m", "second"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(repo.Git("log", "-1", "--format=%s"), "second");
  opts.env_set = {{"FAKE_PCM", "4"}};
  repo.Write("c.txt", "c\n");
  repo.TryGit({"add", "-A"});
  auto stopped = repo.TryGit({"commit", "-q", "-m", "third"}, opts);
  EXPECT_NE(stopped.exit_code, 0);
}

// One capture per push, whatever the number of refs: it gets git's lines for the refs that have
// commits on its standard input, and its standard output goes where git's own does not. A push
// of deletions and tags alone starts nothing.
TEST_F(InstallTest, PrePushScriptRunsCaptureOncePerPush) {
  const std::string log = home.Root() + "/calls.log";
  const std::string fake = home.Root() + "/bin/vorn";
  WriteScript(fake, "#!/bin/sh\n[ \"$1\" = capture ] || exit 0\nprintf '%s\\n' \"$*\" >> '" + log +
                        "'\nwhile read -r l; do [ -z \"$l\" ] || echo \"  $l\" >> '" + log +
                        "'; done\necho captured\nexit 9\n");
  const std::string remote = repo.BareRemote();
  ASSERT_TRUE(Install({repo.Dir(), fake}));
  repo.Write("a.txt", "a\n");
  const std::string first = repo.Commit("first");
  const std::string zeros(40, '0');
  fs::remove(log);
  auto r = repo.TryGit({"push", "-q", "--porcelain", "origin", "main"});
  ASSERT_EQ(r.exit_code, 0) << r.err;  // a failing capture never stops the push
  EXPECT_EQ(ReadAll(log), "capture push --remote origin --stdin\n  refs/heads/main " + first +
                              " refs/heads/main " + zeros + "\n");
  EXPECT_EQ(r.out.find("captured"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("captured"), std::string::npos) << r.err;

  repo.Write("b.txt", "b\n");
  const std::string second = repo.Commit("second");
  repo.Git("branch", "gone");
  repo.Git("branch", "b1");
  repo.Git("tag", "v1");
  ASSERT_EQ(repo.TryGit({"push", "-q", "origin", "gone"}).exit_code, 0);
  fs::remove(log);
  ASSERT_EQ(repo.TryGit({"push", "-q", "origin", "main", ":gone", "b1", "v1"}).exit_code, 0);
  // The deleted branch and the tag pass nothing; both branches go to the one capture.
  EXPECT_EQ(ReadAll(log), "capture push --remote origin --stdin\n  refs/heads/main " + second +
                              " refs/heads/main " + first + "\n  refs/heads/b1 " + second +
                              " refs/heads/b1 " + zeros + "\n");
  fs::remove(log);
  repo.Git("tag", "v2");
  ASSERT_EQ(repo.TryGit({"push", "-q", "origin", "v2", ":b1"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(log));
}

TEST(ExecutablePath, IsThisProcessMadeAbsolute) {
  auto path = executablePath();
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_TRUE(path->starts_with("/"));
  EXPECT_EQ(fs::path(*path).filename(), "test_hooks");
  EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe"));
}

TEST(TemporaryPath, SharedTempFoldersAndLinksIntoThem) {
  test::TempHome home;  // TMPDIR=<root>/tmp
  struct Case {
    std::string path;
    bool temporary;
  };
  std::vector<Case> cases = {
      {"", false},
      {"   ", false},
      {"/tmp", true},
      {"/tmp/vorn", true},
      {"/tmp/", true},
      {"/var/tmp/x/vorn", true},
      {"/tmpfoo/vorn", false},
      {"/var/tmpx", false},
      {"/usr/local/bin/vorn", false},
      {"/", false},
      {home.Tmp() + "/go-build/vorn", true},
      {"/usr/../tmp/vorn", true},
  };
  // A link outside the temp folders that points into one counts as temporary.
  char shm[] = "/dev/shm/vorn-test-XXXXXX";
  std::string link;
  if (fs::is_directory("/dev/shm") && ::mkdtemp(shm)) {
    link = std::string(shm) + "/link";
    fs::create_directory_symlink(home.Tmp(), link);
    cases.push_back({link + "/vorn", true});
    cases.push_back({link + "/not/yet/there/vorn", true});
    cases.push_back({std::string(shm) + "/plain/vorn", false});
    // TMPDIR itself reached through a link.
  }
  for (const auto& c : cases) EXPECT_EQ(isTemporaryPath(c.path), c.temporary) << "'" << c.path << "'";
  if (!link.empty()) {
    home.Set("TMPDIR", link);
    EXPECT_TRUE(isTemporaryPath(home.Tmp() + "/vorn"));
    fs::remove_all(shm);
  }
}

TEST(SameHooksPath, CleanedOrResolvedEquality) {
  test::TempHome home;
  fs::create_directories(home.Root() + "/real/hooks");
  fs::create_directory_symlink(home.Root() + "/real", home.Root() + "/link");
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"", "/x", false},
      {"/x", " ", false},
      {"/a/b/", "/a/./b", true},
      {"/nope/one", "/nope/two", false},
      {home.Root() + "/link/hooks", home.Root() + "/real/hooks", true},
      {home.Root() + "/link/hooks", home.Root() + "/real/other", false},
      {home.Root() + "/link/missing", home.Root() + "/real/missing", false},  // unresolvable
  };
  for (const auto& c : cases) EXPECT_EQ(sameHooksPath(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(GlobalHooksDirTest, IsHooksUnderTheHomeDirectory) {
  test::TempHome home;
  auto dir = GlobalHooksDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, home.VornHome() + "/hooks");
}

}  // namespace
}  // namespace vorn::hooks
