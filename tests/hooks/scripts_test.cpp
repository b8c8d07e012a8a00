// The generated script texts: byte-exact against the golden files, valid for dash and bash,
// and quoting that hands the shell exactly the embedded path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "hooks/golden_paths.h"
#include "hooks/hooks.h"
#include "hooks/script_templates.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/names.h"
#include "support/temp_home.h"
#include "vcs/commit_record.h"
#include "vcs/prepare_commit_msg.h"

namespace vorn::hooks {
namespace {

namespace fs = std::filesystem;

using test::ReadAll;
using test::WriteFile;
using test::WriteScript;

const std::string kGoldenVORN(golden::kVORN);
const std::string kGoldenDir(golden::kHooksDir);

std::string Golden(const std::string& rel) {
  const std::string path = std::string(VORN_TEST_SOURCE_DIR) + "/tests/hooks/golden/" + rel;
  EXPECT_TRUE(fs::exists(path)) << path << " (`make golden` writes the golden files from the templates)";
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
    EXPECT_EQ(content, Golden("repo/" + name)) << name << ": after a template change, run `make golden`";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"prepare-commit-msg", "post-commit", "post-rewrite", "pre-push",
                                             "commit-msg", "applypatch-msg"}));
}

// The hooks git's own documentation names: the section titles of the githooks manual page under
// `git --man-path` (Debian's git-man ships it), "\-" unescaped. Empty when it is not installed.
std::set<std::string> DocumentedGitHooks() {
  auto dir = platform::Run({"git", "--man-path"});
  if (!dir || !dir->ok()) return {};
  const std::string page = base::TrimSpace(dir->out) + "/man5/githooks.5";
  std::string text = ReadAll(page);
  if (fs::exists(page + ".gz")) {
    auto unzipped = platform::Run({"gzip", "-dc", page + ".gz"});
    if (unzipped && unzipped->ok()) text = unzipped->out;
  }
  std::set<std::string> names;
  for (const auto& line : base::SplitLines(text)) {
    if (!line.starts_with(".SS ")) continue;
    std::string name = base::ReplaceAll(base::ReplaceAll(line.substr(4), "\"", ""), "\\-", "-");
    names.insert(base::TrimSpace(name));
  }
  return names;
}

// The samples `git init` copies from git's template folder: some of git's hooks.
std::set<std::string> SampleGitHooks() {
  test::TempHome home;
  test::GitRepo repo(home.Root() + "/samples");
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(repo.Path(".git/hooks"), ec))
    if (e.path().extension() == ".sample") names.insert(e.path().stem().string());
  return names;
}

// The machine-wide set must be every hook git runs from a hooks folder. It is checked against git's
// own documentation, not a copy of the list; where the manual page is not installed, only against
// the samples of git's templates, which hold some of the hooks (neither installed: not checked).
// fsmonitor-watchman is documented, but git runs it only at the path core.fsmonitor names, never by
// name from a hooks folder.
TEST(HookScripts, GlobalScriptsAreGitsHooksAndMatchGoldenFiles) {
  const auto names = GlobalHookNames();
  const std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size()) << "a name twice";
  if (auto documented = DocumentedGitHooks(); !documented.empty()) {
    EXPECT_TRUE(documented.erase("fsmonitor-watchman"));
    EXPECT_TRUE(test::SameSet(unique, documented));
  } else {
    auto samples = SampleGitHooks();
    samples.erase("fsmonitor-watchman");
    for (const auto& name : samples) EXPECT_TRUE(unique.count(name)) << name;
  }
  // The scripts that call vorn lead, in the repository's order.
  std::vector<std::string> calling;
  for (const auto& [name, content] : repoHookScripts(kGoldenVORN))
    if (name != kOptionalRepoHook) calling.push_back(name);  // applypatch-msg calls vorn too
  ASSERT_GE(names.size(), calling.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + calling.size()), calling);
  for (const auto& spec : globalHookSpecs()) {
    EXPECT_EQ(globalHookScript(spec, kGoldenVORN, kGoldenDir), Golden("global/" + spec.name))
        << spec.name << ": after a template change, run `make golden`";
  }
  // The directory is cleaned before it is quoted; a blank executable becomes the bare word.
  const auto& first = globalHookSpecs().front();
  EXPECT_EQ(globalHookScript(first, kGoldenVORN, "/home/dev/.vorn//hooks/"),
            globalHookScript(first, kGoldenVORN, kGoldenDir));
  EXPECT_NE(globalHookScript(first, "  ", kGoldenDir).find("vorn_bin='vorn'\n"), std::string::npos);
  EXPECT_NE(repoHookScripts("").front().second.find("vorn_bin='vorn'\n"), std::string::npos);
}

// A placeholder stands for a word within a line, or alone on its line for whole lines, which an
// empty value takes away; a value that is not whole lines keeps the line's end.
TEST(HookScripts, FillTemplateReplacesWordsAndWholeLines) {
  struct Case {
    const char* what;
    std::string text, want;
  } cases[] = {
      {"a word", "a={{A}} b\n", "a=1 b\n"},
      {"twice, and beside another", "{{A}}{{B}}{{A}}\n", "1two1\n"},
      {"whole lines", "x\n{{L}}\ny\n", "x\nl1\nl2\ny\n"},
      {"whole lines first", "{{L}}\ny\n", "l1\nl2\ny\n"},
      {"an empty value's line goes", "x\n{{E}}\ny\n", "x\ny\n"},
      {"a line of one word stays a line", "x\n{{A}}\ny\n", "x\n1\ny\n"},
      {"whole lines after blanks", "  {{L}}\ny\n", "  l1\nl2\n\ny\n"},
      {"no value: left as it stands", "{{NONE}} ${x} {{A}}\n", "{{NONE}} ${x} 1\n"},
      {"unclosed", "{{A}} {{A\n", "1 {{A\n"},
      {"the shell's own braces", "f() { \"$@\"; }\n", "f() { \"$@\"; }\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fillTemplate(c.text, {{"A", "1"}, {"B", "two"}, {"L", "l1\nl2\n"}, {"E", ""}}), c.want)
        << c.what;
  }
}

// Where the executable lies in a shared temp folder the scripts call vorn from the search path:
// each is its golden file with the executable's line alone changed, in every script that has one.
TEST(HookScripts, SearchPathFormIsTheGoldenFileWithTheBareWord) {
  const std::string embedded = "vorn_bin=" + shellQuote(kGoldenVORN) + "\n";
  const auto bare = [&](const std::string& golden, bool calls) {
    EXPECT_EQ(golden.find(embedded) != std::string::npos, calls);
    EXPECT_EQ(golden.find(embedded), golden.rfind(embedded));
    return base::ReplaceAll(golden, embedded, "vorn_bin='vorn'\n");
  };
  for (const auto& [name, content] : repoHookScripts("")) {
    EXPECT_EQ(content, bare(Golden("repo/" + name), name != kOptionalRepoHook)) << name;
  }
  for (const auto& spec : globalHookSpecs()) {
    const bool calls = !spec.vorn.empty() && spec.vorn != "commit-msg" && spec.vorn != "push-to-checkout";
    EXPECT_EQ(globalHookScript(spec, "", kGoldenDir), bare(Golden("global/" + spec.name), calls))
        << spec.name;
  }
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
  const std::vector<std::string> paths = {"/plain/vorn",       "/it's/vorn",
                                          "/cost $HOME/vorn",  "/tick `id`/vorn",
                                          "/two  blanks/vorn", "/all 'of' $(them) `x` \\ \"q\"/vorn",
                                          "/ends in quote'"};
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

// The commit-msg step, in each shell: with the note prepare-commit-msg left, the trailer goes
// when nothing of the user's is left (or a template stands as git gave it; git's trailing
// blanks and CR ignored) and stays otherwise; the rest of the message, below git's scissors
// line too, stays byte for byte, but where comment lines count (verbatim) an emptied message
// loses its blank lines, so that git refuses it there too. An amend! fixup's note also takes it
// out where the subject is all that is left.
TEST(HookScripts, CommitMsgStepTakesTheTrailerOutOfAnUntouchedMessageOnly) {
  auto shells = AvailableShells();
  ASSERT_FALSE(shells.empty());
  test::TempHome home;
  const std::string T = "VORN: https://vorn.invalid/r/AAAAAAAAAAAAAAAAAAAAAA";
  const std::string S = "# ------------------------ >8 ------------------------";
  const std::string tmpl = "Template subject\n\nTemplate body\n";
  const std::string amend = S + "\n#\n" + T + "\n" + std::string(vcs::kPreparedNoteAmendBody);
  struct Case {
    const char* what;
    std::string note;  // empty: none
    std::string message;
    bool removed;
    std::optional<std::string> left =
        std::nullopt;  // what is left, where not the message less its trailer line
  } cases[] = {
      {"git's comments alone", S + "\n#\n" + T + "\n", "\n# Please enter the commit message\n#\n" + T + "\n",
       true},
      {"blank lines and a sign-off", S + "\n#\n" + T + "\n", "  \n\t\nSigned-off-by: A <a@x>\n" + T + "\n",
       true},
      {"everything below the scissors", S + "\n#\n" + T + "\n",
       "\n" + T + "\n" + S + "\ndiff --git a/x b/x\n+" + T + "\n+text  \n", true},
      {"a subject", S + "\n#\n" + T + "\n", "Subject\n\n" + T + "\n# comment\n", false},
      {"a subject after comments", S + "\n#\n" + T + "\n", "# comment\n\nSubject\n" + T + "\n", false},
      {"comment lines that count", S + "\n\n" + T + "\n", "# kept\n" + T + "\n", false},
      {"another trailer", S + "\n#\n" + T + "\n", "\nVORN: https://vorn.invalid/r/other\n", false},
      {"no note", "", "\n" + T + "\n", false},
      {"template as given", S + "\n#\n" + T + "\n" + tmpl, tmpl + "\n# comment\n\n" + T + "\n", true},
      {"template with trailing blanks", S + "\n#\n" + T + "\n" + tmpl,
       "Template subject  \n\n\nTemplate body\t\n\n" + T + "\n", true},
      {"template emptied", S + "\n#\n" + T + "\n" + tmpl, "\n" + T + "\n", true},
      {"template edited", S + "\n#\n" + T + "\n" + tmpl, "Template subject\n\nMy body\n\n" + T + "\n", false},
      {"template shortened", S + "\n#\n" + T + "\n" + tmpl, "Template subject\n\n" + T + "\n", false},
      {"template longer", S + "\n#\n" + T + "\n" + tmpl, tmpl + "More\n\n" + T + "\n", false},
      {"the trailer alone, CR line ends", S + "\n#\n" + T + "\n", "\r\n" + T + "\r\n", true, "\r\n"},
      {"the trailer alone, a trailing blank", S + "\n#\n" + T + "\n", T + " \t\n\n", true, "\n"},
      {"verbatim: the trailer and blank lines", S + "\n\n" + T + "\n", "\n" + T + " \n\r\n\n", true, ""},
      {"verbatim: a sign-off is kept", S + "\n\n" + T + "\n", "Signed-off-by: A <a@x>\n\n" + T + "\n", true,
       "Signed-off-by: A <a@x>\n"},
      {"verbatim: the scissors and below", S + "\n\n" + T + "\n", T + "\n\n" + S + "\n\n+x\n", true,
       S + "\n\n+x\n"},
      // An amend! fixup: git refuses its message when nothing but sign-offs is below the subject.
      {"amend!: the subject alone", amend, "amend! Target\n\n\n# comment\n\n" + T + "\n", true},
      {"amend!: a subject of two lines", amend, "amend! Target\nmore of it\n\n" + T + "\n", true},
      {"amend!: sign-offs below", amend, "amend! Target\n\nSigned-off-by: A <a@x>\n" + T + "\n", true},
      {"amend!: a comment between its lines", amend, "amend! Target\n# c\nmore\n\n" + T + "\n", true},
      {"amend!: the trailer alone", amend, "\n" + T + "\n", true},
      {"amend!: below the scissors", amend, "amend! Target\n\n" + T + "\n" + S + "\nbody\n", true},
      {"amend!: a body", amend, "amend! Target\n\nbody\n\n" + T + "\n", false},
      {"amend!: a body after the trailer", amend, "amend! Target\n" + T + "\n\nbody\n", false},
      {"amend!: the subject changed", amend, "fixup! Target\n\n" + T + "\n", false},
      {"amend!: a sign-off before it", amend, "Signed-off-by: A <a@x>\namend! Target\n\n" + T + "\n", false},
      {"amend!: comments that count", S + "\n\n" + T + "\n" + std::string(vcs::kPreparedNoteAmendBody),
       "amend! Target\n\n# kept\n\n" + T + "\n", false},
  };
  const std::string script = home.Tmp() + "/step.sh";
  WriteFile(script, commitMsgCancelStep() + "vorn_cancel_untouched \"$1\"\n", 0644);
  const std::string msg = home.Tmp() + "/COMMIT_EDITMSG";
  for (const auto& shell : shells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + ": " + c.what);
      WriteFile(msg, c.message, 0644);
      fs::remove(msg + ".vorn-prepared");
      if (!c.note.empty()) WriteFile(msg + ".vorn-prepared", c.note, 0644);
      auto r = platform::Run({shell, script, msg});
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->exit_code, 0) << r->err;
      // The trailer's own line goes, nothing else: "+VORN..." in the diff stays.
      std::string want = c.message;
      if (c.removed) want = base::ReplaceAll(want, "\n" + T + "\n", "\n");
      if (c.left) want = *c.left;
      EXPECT_EQ(ReadAll(msg), want);
      if (!c.note.empty()) {
        EXPECT_EQ(ReadAll(msg + ".vorn-prepared"), "");
      }
    }
  }
}

}  // namespace
}  // namespace vorn::hooks

namespace vorn::hooks {
namespace {

// Without a usable embedded path the resolvers walk the search path in the shell itself: the
// first executable regular file named vorn wins, a file without the x bit or a folder of that
// name does not, an empty entry is the working directory, and nothing found leaves it empty.
TEST(HookScripts, ResolverWalksTheSearchPathForAnExecutableFile) {
  auto shells = AvailableShells();
  ASSERT_FALSE(shells.empty());
  test::TempHome home;
  const std::string t = home.Tmp();
  for (const char* d : {"/plain", "/folder/vorn", "/run", "/cwd"}) fs::create_directories(t + d);
  WriteFile(t + "/plain/vorn", "#!/bin/sh\n", 0644);
  WriteScript(t + "/run/vorn", "#!/bin/sh\n");
  WriteScript(t + "/cwd/vorn", "#!/bin/sh\n");
  struct Case {
    std::string embedded, path, want;
  } cases[] = {
      {t + "/run/vorn", "/nowhere", t + "/run/vorn"},
      {"", t + "/plain:" + t + "/folder:" + t + "/run", t + "/run/vorn"},
      {t + "/plain/vorn", t + "/run", t + "/run/vorn"},
      {"relative/vorn", "/nowhere:" + t + "/run:" + t + "/cwd", t + "/run/vorn"},
      {"", "/nowhere::" + t + "/run", "./vorn"},
      {"", t + "/plain:" + t + "/folder", ""},
  };
  const std::string file = t + "/resolve.sh";
  for (const auto& shell : shells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + ": " + c.embedded + " on " + c.path);
      WriteFile(file, globalVORNResolver(c.embedded) + "printf '%s' \"$vorn_bin\"\n", 0644);
      platform::RunOptions opts;
      opts.cwd = t + "/cwd";
      opts.env_set = {{"PATH", c.path}};
      auto r = platform::Run({*platform::LookPath(shell), file}, opts);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->out, c.want) << r->err;
    }
  }
}

// The post-rewrite scripts read git's input only for an amend, and start no vorn only where the
// note beside the repository names that one line and nothing else; the note goes in every
// amend. Whatever they read reaches vorn and the repository's own hook as git wrote it.
TEST(HookScripts, PostRewriteTakesTheNoteOfAnAmendOnly) {
  auto shells = AvailableShells();
  ASSERT_FALSE(shells.empty());
  test::TempHome home;
  const std::string t = home.Tmp(), top = t + "/repo",
                    note = top + "/.git/" + std::string(vcs::kFiledAmendFile);
  fs::create_directories(top + "/.git/hooks");
  WriteScript(t + "/bin/vorn", "#!/bin/sh\ncat > '" + t + "/vorn.in'\n");
  WriteScript(top + "/.git/hooks/post-rewrite", "#!/bin/sh\ncat > '" + t + "/own.in'\n");
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  const std::string pair = a + " " + b + "\n";
  struct Case {
    std::string name, arg, input, note;
    bool vorn;  // vorn is started, with the input
  } cases[] = {
      {"the noted pair", "amend", pair, pair, false},
      {"another pair", "amend", pair, a + " " + c + "\n", true},
      {"a note with more", "amend", pair, pair + c + " " + a + "\n", true},
      {"two lines", "amend", pair + c + " " + a + "\n", pair, true},
      {"no final newline", "amend", a + " " + b, pair, true},
      {"blanks and backslashes", "amend", "  " + a + "\\t " + b + " \\\n", pair, true},
      {"nothing", "amend", "", pair, true},
      {"no note", "amend", pair, "", true},
      {"a rebase", "rebase", pair, pair, true},
  };
  std::string repo_script;
  for (const auto& [name, content] : repoHookScripts(t + "/bin/vorn"))
    if (name == "post-rewrite") repo_script = content;
  ASSERT_EQ(globalHookSpecs()[2].name, "post-rewrite");
  const std::pair<std::string, std::string> sets[] = {
      {"per repository", repo_script},
      {"machine-wide", globalHookScript(globalHookSpecs()[2], t + "/bin/vorn", t + "/global")},
  };
  for (const auto& [set, script] : sets) {
    WriteFile(t + "/post-rewrite", script, 0755);
    for (const auto& shell : shells) {
      for (const auto& c : cases) {
        SCOPED_TRACE(set + ", " + shell + ": " + c.name);
        for (const char* f : {"/vorn.in", "/own.in"}) fs::remove(t + f);
        if (c.note.empty()) {
          fs::remove(note);
        } else {
          WriteFile(note, c.note, 0644);
        }
        platform::RunOptions opts;
        opts.cwd = top;
        opts.stdin_data = c.input;
        auto r = platform::Run({*platform::LookPath(shell), t + "/post-rewrite", c.arg}, opts);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->exit_code, 0) << r->err;
        EXPECT_EQ(r->err, "");
        EXPECT_EQ(fs::exists(t + "/vorn.in"), c.vorn);
        if (c.vorn) {
          EXPECT_EQ(ReadAll(t + "/vorn.in"), c.input);
        }
        // Only the machine-wide scripts chain the repository's own hook.
        if (set == "machine-wide") {
          EXPECT_EQ(ReadAll(t + "/own.in"), c.input);
        }
        EXPECT_EQ(fs::exists(note) ? ReadAll(note) : "", c.arg == "amend" ? "" : c.note);
      }
    }
  }
}

// The machine-wide pre-push script names the push it captured; a capture started by the
// repository's own hook it then runs (a manager's entry, vorn's line) knows that push by it:
// the same remote and the same refs with commits, whatever else the input holds.
TEST(CapturedPush, IsThePushTheMachineWideScriptNamed) {
  test::TempHome home;
  const std::string zeros(40, '0');
  const std::string main =
      "refs/heads/main 1111111111111111111111111111111111111111 refs/heads/main " + zeros;
  const std::string gone =
      "refs/heads/gone " + zeros + " refs/heads/gone 2222222222222222222222222222222222222222";
  const std::string tag = "refs/tags/v1 3333333333333333333333333333333333333333 refs/tags/v1 " + zeros;
  home.Set(std::string(kCapturedPushVar), "origin\n" + main + "\n");
  struct Case {
    std::string remote, input;
    bool captured;
  };
  const std::vector<Case> cases = {
      {"origin", main + "\n", true},
      {"origin", main, true},
      {"origin", gone + "\n" + main + "\n" + tag + "\n", true},  // what no capture takes aside
      {"origin", "refs/heads/main\t1111111111111111111111111111111111111111 refs/heads/main  " + zeros + "\n",
       true},
      {"fork", main + "\n", false},
      {"origin",
       main + "\nrefs/heads/b 4444444444444444444444444444444444444444 refs/heads/b " + zeros + "\n", false},
      {"origin", "", false},
      {"origin", gone + "\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pushCapturedAlready(c.remote, c.input), c.captured) << c.remote << "\n" << c.input;
  home.Set(std::string(kCapturedPushVar), "origin\n");
  EXPECT_FALSE(pushCapturedAlready("origin", ""));
  home.Unset(std::string(kCapturedPushVar));
  EXPECT_FALSE(pushCapturedAlready("origin", main + "\n"));
}

}  // namespace
}  // namespace vorn::hooks
