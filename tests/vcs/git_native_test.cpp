// The in-process readers of git's configuration and object database must answer exactly what
// git answers on the same repository, or leave the question to git.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "support/git_repo.h"
#include "support/temp_home.h"
#include "vcs/git_config.h"
#include "vcs/git_config_file.h"
#include "vcs/git_objects.h"

using namespace vorn;
using namespace vorn::vcs;
using vorn::test::GitRepo;

namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders first, since cases name files in folders not made yet, such
// as home/inc. The ASSERT ends only this helper: a failed write marks the test as failed, but the
// caller runs on.
void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(base::files::WriteAtomic(path, text, 0644)) << path;
}

// Runs git in dir and returns its result whatever the exit code, so each caller judges failure
// itself. A git that could not be run at all gives a default result, with no output to compare.
platform::RunResult GitAt(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::RunOptions opts;
  opts.cwd = dir;
  opts.git_clean_env = true;
  auto r = platform::Run(argv, opts);
  if (!r) return {};
  return *r;
}

// git's own listing, each entry as "scope|key|value" (no value: "scope|key").
std::vector<std::string> GitListing(const std::string& dir, const std::string& pattern, bool* failed) {
  // With -z and --show-scope, git prints the scope and the entry as two NUL-ended fields. Exit
  // code 1 only means that no key matched, which is a valid empty listing, so failure starts above
  // 1.
  auto r = GitAt(dir, {"config", "-z", "--show-scope", "--get-regexp", pattern});
  *failed = r.exit_code > 1;
  std::vector<std::string> out;
  // The length of 1 is needed: built from the literal alone, the separator would end at its NUL
  // and be empty.
  auto tokens = base::Split(r.out, std::string_view("\0", 1));
  // Steps over scope and entry in pairs. The bound i + 1 also drops the empty token that the split
  // may leave after the last NUL.
  for (size_t i = 0; i + 1 < tokens.size(); i += 2) {
    const std::string& entry = tokens[i + 1];
    // The first newline ends the key, and later ones belong to the value. So "global",
    // "remote.o.url\nx" becomes "global|remote.o.url|x", while an entry without a newline is a key
    // without a value.
    size_t nl = entry.find('\n');
    out.push_back(tokens[i] + "|" +
                  (nl == std::string::npos ? entry : entry.substr(0, nl) + "|" + entry.substr(nl + 1)));
  }
  return out;
}

// Builds the same strings as GitListing, so comparing the two vectors checks order and repeated
// keys too. A key without a value gives "local|core.bare" and one with an empty value
// "local|core.bare|", which keeps the two apart.
std::vector<std::string> Listing(const std::vector<GitConfigEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.scope + "|" + e.key + (e.value ? "|" + *e.value : ""));
  return out;
}

class NativeConfigTest : public ::testing::Test {
 protected:
  // Must stay declared before repo: members are built in order, and repo's folder lies under
  // home.Root().
  test::TempHome home;
  GitRepo repo{home.Root() + "/repo"};
};

// Each case writes whole configuration files, adds its extra files, environment and setup, then
// asks git and readGitConfigFiles the same question. The expected entries are not spelled out in
// the table: git's own listing supplies them, and a case states only whether the reader should
// answer.
TEST_F(NativeConfigTest, FilesReadAsGitReadsThem) {
  repo.Commit("first");
  const std::string git_dir = repo.Path(".git");
  // The configuration the repository was created with. Each case's local text is appended to it,
  // so the settings git needs for the repository stay in place and no case inherits another's
  // local settings.
  const std::string base_config = base::files::ReadFile(git_dir + "/config").value_or("");
  struct Case {
    const char* what;
    std::string global, local;
    std::vector<std::pair<std::string, std::string>> files;     // extra files: path, content
    bool answered = true;                                       // false: left to git
    std::vector<std::pair<std::string, std::string>> env = {};  // for this case only
    // setup runs once the case's files and variables are in place, undo while they still are.
    std::function<void()> setup = {}, undo = {};
  };
  const std::string r = home.Root();
  // The folder of the work tree reached through a link, as a home or a $PWD may name it.
  fs::create_directory_symlink(r, r + "/linkroot");
  // Valid sections are added until the text reaches 2 MiB (2u << 20 is 2097152 bytes), so that its
  // size, not its syntax, is what the case is about. The length so far makes the names distinct:
  // r0 first, then r23, as the first section takes 23 bytes.
  std::string big;
  while (big.size() < (2u << 20)) big += "[remote \"r" + std::to_string(big.size()) + "\"]\n url = x\n";
  // answered = false does not mean that git fails. A malformed line fails for git too, while a
  // hasconfig condition is one git can evaluate; in both cases the reader must return nothing
  // rather than a partial list.
  std::vector<Case> cases = {
      {"sections, subsections and case",
       "[Vorn]\n\tEnabled = FALSE\n",
       "[remote \"Origin\"]\n\tURL = one\n[Remote.UP]\nurl=two\n[core]commentChar=;\n",
       {}},
      {"quotes, escapes, comments and blanks",
       "",
       "[remote \"o\"]\n url = \"a  b\" # c\n url = a\\tb\\\\ \\\"q\\\" ; x\n pushurl =  one  two\t three  \n"
       "\tpushurl=\"\"\n[remote \"x\\\"y\\\\z\"] url = sub\n",
       {}},
      {"continuation lines, bare keys and CRLF",
       "\xEF\xBB\xBF[vorn]\r\n\tenabled\r\n",
       "[remote \"o\"]\n url = a\\\n  b\n[core]\n commentString = \"//\"\n[core]\n bare\n",
       {}},
      {"include.path: relative, from home, missing, nested",
       "[include]\n path = ~/inc/a.cfg\n path = ~/nowhere.cfg\n[vorn]\n enabled = true\n",
       "[include]\n path = extra.cfg\n[remote \"after\"]\n url = z\n",
       {{r + "/home/inc/a.cfg", "[remote \"ga\"]\n url = ga\n[include]\n path = b.cfg\n"},
        {r + "/home/inc/b.cfg", "[remote \"gb\"]\n url = gb\n"},
        {r + "/repo/.git/extra.cfg", "[vorn]\n enabled = no\n"}}},
      {"includeIf gitdir, gitdir/i and their forms",
       "[includeIf \"gitdir:" + r +
           "/repo/\"]\n path = ~/if/dir.cfg\n"
           "[includeIf \"gitdir/i:" +
           base::ToLower(r) +
           "/REPO/.GIT\"]\n path = ~/if/icase.cfg\n"
           "[includeIf \"gitdir:" +
           r +
           "/REPO/\"]\n path = ~/if/wrongcase.cfg\n"
           "[includeIf \"gitdir:repo/\"]\n path = ~/if/relative.cfg\n"
           "[includeIf \"gitdir:~/../r*/.git\"]\n path = ~/if/star.cfg\n"
           "[includeIf \"gitdir:/other/**\"]\n path = ~/if/other.cfg\n"
           "[includeIf \"nosuch:x\"]\n path = ~/if/other.cfg\n",
       "[includeIf \"gitdir:./\"]\n path = here.cfg\n",
       {{r + "/home/if/dir.cfg", "[remote \"dir\"]\n url = 1\n"},
        {r + "/home/if/icase.cfg", "[remote \"icase\"]\n url = 2\n"},
        {r + "/home/if/wrongcase.cfg", "[remote \"wrongcase\"]\n url = 3\n"},
        {r + "/home/if/relative.cfg", "[remote \"relative\"]\n url = 4\n"},
        {r + "/home/if/star.cfg", "[remote \"star\"]\n url = 5\n"},
        {r + "/home/if/other.cfg", "[remote \"other\"]\n url = 6\n"},
        {r + "/repo/.git/here.cfg", "[remote \"here\"]\n url = 7\n"}}},
      {"includeIf onbranch",
       "[includeIf \"onbranch:main\"]\n path = ~/b/main.cfg\n[includeIf \"onbranch:feat/\"]\n path = "
       "~/b/feat.cfg\n"
       "[includeIf \"onbranch:m[a-z]?n\"]\n path = ~/b/glob.cfg\n",
       "",
       {{r + "/home/b/main.cfg", "[vorn]\n enabled = off\n"},
        {r + "/home/b/feat.cfg", "[vorn]\n enabled = on\n"},
        {r + "/home/b/glob.cfg", "[core]\n commentChar = %\n"}}},
      {"the worktree's file with its extension",
       "",
       "[extensions]\n worktreeConfig = true\n",
       {{r + "/repo/.git/config.worktree", "[vorn]\n enabled = 0\n"}}},
      {"a bad line is left to git", "", "[remote \"o\"\n url = x\n", {}, false},
      {"a blank before a section name is a bad line", "", "[ core ]\n bare\n", {}, false},
      {"an unknown escape is left to git", "", "[core]\n commentChar = \\q\n", {}, false},
      {"hasconfig is left to git",
       "[includeIf \"hasconfig:remote.*.url:x\"]\n path = ~/h.cfg\n",
       "",
       {},
       false},
      {"an include without a value is left to git", "", "[include]\n path\n", {}, false},
      {"gitdir:~ takes the real path of a home reached through a link",
       "[includeIf \"gitdir:~/repo/\"]\n path = " + r + "/if/home.cfg\n",
       "",
       {{r + "/if/home.cfg", "[vorn]\n enabled = false\n"}},
       true,
       {{"HOME", r + "/linkroot"}}},
      {"gitdir: naming the top through the link $PWD names it by",
       "[includeIf \"gitdir:" + r + "/linkroot/repo/\"]\n path = " + r +
           "/if/pwd.cfg\n"
           "[includeIf \"gitdir/i:" +
           r + "/LINKROOT/repo/.git\"]\n path = " + r + "/if/pwd-icase.cfg\n",
       "",
       {{r + "/if/pwd.cfg", "[vorn]\n enabled = false\n"},
        {r + "/if/pwd-icase.cfg", "[remote \"i\"]\n url = 1\n"}},
       true,
       {{"PWD", r + "/linkroot/repo"}}},
      {"gitdir: through a link $PWD names, with $PWD elsewhere",
       "[includeIf \"gitdir:" + r + "/linkroot/repo/\"]\n path = " + r + "/if/pwd.cfg\n",
       "",
       {{r + "/if/pwd.cfg", "[vorn]\n enabled = false\n"}},
       true,
       {{"PWD", r + "/linkroot"}}},
      {"onbranch with a HEAD that is a link to its branch",
       "[includeIf \"onbranch:linked\"]\n path = ~/b/linked.cfg\n",
       "[core]\n preferSymlinkRefs = true\n",
       {{r + "/home/b/linked.cfg", "[vorn]\n enabled = false\n"}},
       true,
       {},
       [&] {
         // Works because the case's configuration, with core.preferSymlinkRefs on, is already
         // written when setup runs. The check below makes sure HEAD really became a link; as a
         // plain file it would not exercise this case.
         repo.Git("checkout", "-q", "-b", "linked");
         ASSERT_TRUE(fs::is_symlink(git_dir + "/HEAD"));
       },
       [&] {
         // The configuration still asks for a link at this point, so the override is needed to
         // have HEAD written as a plain file again for the cases that follow.
         repo.Git("-c", "core.preferSymlinkRefs=false", "checkout", "-q", "main");
         ASSERT_FALSE(fs::is_symlink(git_dir + "/HEAD"));
       }},
      {"an invalid boolean before a final false",
       "[vorn]\n enabled = maybe\n",
       "[vorn]\n enabled = false\n",
       {}},
      {"an include larger than a configuration is left to git",
       "[include]\n path = ~/big.cfg\n",
       "",
       {{r + "/home/big.cfg", big}},
       false},
      {"an include of a device is left to git", "[include]\n path = /dev/zero\n", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are replaced in full, also when the case's text is empty, so the settings of the
    // case before are gone.
    WriteFile(home.GitConfig(), c.global);
    WriteFile(git_dir + "/config", base_config + c.local);
    for (const auto& [path, text] : c.files) WriteFile(path, text);
    // Remembers an unset variable as nullopt, apart from one set to an empty string, because git
    // can treat the two differently and the restore below must bring back the right one.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const auto& [name, value] : c.env) {
      // The value is copied into saved before home.Set changes the variable, as the pointer from
      // getenv may not outlive that change.
      const char* old = std::getenv(name.c_str());
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      home.Set(name, value);
    }
    if (c.setup) c.setup();
    bool git_failed = false;
    // The pattern "." matches any key with a character in it, so both sides list the whole
    // configuration.
    auto want = GitListing(repo.Dir(), ".", &git_failed);
    auto got = readGitConfigFiles(repo.Dir(), ".", true);
    // Tests for an answer before its content, and shows git's listing when the expectation is
    // wrong. An ASSERT leaves the whole test, so the remaining cases do not run on top of a state
    // that was not undone.
    ASSERT_EQ(got.has_value(), c.answered) << base::Join(want, "\n");
    // Where git refuses the configuration the reader must not answer, whatever the table says.
    if (git_failed) {
      EXPECT_FALSE(got);
    }
    if (got) {
      EXPECT_FALSE(git_failed);
      // Order counts here: with repeated keys the last value wins, so the same entries in another
      // sequence would mean other settings.
      EXPECT_EQ(Listing(*got), want);
      // The opt-out as `git config --bool --get vorn.enabled` gives it: only "false" is off.
      auto flag = GitAt(repo.Dir(), {"config", "--bool", "--get", "vorn.enabled"});
      // git prints normalised booleans, so "enabled = 0" and "enabled = off" both arrive as
      // "false". An unset key prints nothing, which differs from "false" and therefore counts as
      // enabled.
      EXPECT_EQ(enabledFromConfig(*got), base::TrimSpace(flag.out) != "false") << flag.out << flag.err;
      // Without scopes, the same entries with the scope left empty.
      auto plain = readGitConfigFiles(repo.Dir(), "^(vorn|core)\\.", false);
      ASSERT_TRUE(plain);
      for (const auto& e : *plain)
        EXPECT_TRUE(e.scope.empty() && (e.key.starts_with("vorn.") || e.key.starts_with("core.")));
    }
    // Undo comes before the variables are restored and the files removed, so its git commands run
    // in the same surroundings as setup's.
    if (c.undo) c.undo();
    for (const auto& [name, value] : saved) {
      if (value)
        home.Set(name, *value);
      else
        home.Unset(name);
    }
    // Takes the extra files away so that a later case finds only those it lists itself.
    for (const auto& [path, text] : c.files) fs::remove(path);
  }
}

// Compares the home, XDG and system files with git's listing first, then goes through states in
// which the reader must decline. The order matters at the end: the last state is one that git
// itself refuses.
TEST_F(NativeConfigTest, HomeFilesInGitsOrderAndWhatIsLeftToGit) {
  repo.Commit("first");
  WriteFile(home.Home() + "/.gitconfig", "[remote \"home\"]\n url = h\n");
  WriteFile(home.Home() + "/.config/git/config", "[remote \"xdg\"]\n url = x\n");
  WriteFile(home.Root() + "/xdg/git/config", "[remote \"xdgset\"]\n url = s\n");
  // While this variable is set, git reads the file it names in place of both ~/.gitconfig and the
  // XDG file, and neither file written above would count.
  home.Unset("GIT_CONFIG_GLOBAL");
  bool failed = false;
  for (bool xdg_set : {false, true}) {
    SCOPED_TRACE(xdg_set);
    // Set, the variable makes git read $XDG_CONFIG_HOME/git/config instead of
    // ~/.config/git/config. It stays set for the rest of the test.
    if (xdg_set) home.Set("XDG_CONFIG_HOME", home.Root() + "/xdg");
    auto got = readGitConfigFiles(repo.Dir(), "^remote\\.", true);
    ASSERT_TRUE(got);
    EXPECT_EQ(Listing(*got), GitListing(repo.Dir(), "^remote\\.", &failed));
  }
  // The system file, named by the variable.
  WriteFile(home.Root() + "/system.cfg", "[remote \"sys\"]\n url = y\n");
  home.Set("GIT_CONFIG_SYSTEM", home.Root() + "/system.cfg");
  // GIT_CONFIG_NOSYSTEM makes git skip the system file, even one named by GIT_CONFIG_SYSTEM, so it
  // has to go.
  home.Unset("GIT_CONFIG_NOSYSTEM");
  auto got = readGitConfigFiles(repo.Dir(), "^remote\\.", true);
  ASSERT_TRUE(got);
  EXPECT_EQ(Listing(*got), GitListing(repo.Dir(), "^remote\\.", &failed));
  // The system file comes first in git's order. Checking it by name also shows that the file was
  // really read, which two equal lists alone would not.
  EXPECT_EQ(got->front().scope, "system");

  // Settings given on git's command line, a path below the top, another repository format.
  home.Set("GIT_CONFIG_PARAMETERS", "'vorn.enabled'='false'");
  EXPECT_FALSE(readGitConfigFiles(repo.Dir(), ".", true));
  // Removed before the next check, so that the refusal there comes from the folder and not from
  // this variable.
  home.Unset("GIT_CONFIG_PARAMETERS");
  fs::create_directories(repo.Path("sub"));
  EXPECT_FALSE(readGitConfigFiles(repo.Path("sub"), ".", true));
  // From format version 1 on, git refuses a repository with an extension it does not know. Once
  // both settings are in place git no longer works here, so this must stay the last step.
  repo.Git("config", "core.repositoryformatversion", "1");
  repo.Git("config", "extensions.somethingNew", "true");
  EXPECT_FALSE(readGitConfigFiles(repo.Dir(), ".", true));
}

// The hooks' key patterns, matched by hand, answer as the patterns themselves.
TEST(HookKeyMatch, AnswersAsThePatterns) {
  // Mostly near misses: a letter more or less, a prefix, another case, a final newline, and bytes
  // that are not valid UTF-8, where a hand-written match could easily part from RE2. The key with
  // a NUL inside gives its length, 14, because the literal would otherwise end at the NUL.
  const std::vector<std::string> keys = {
      "vorn.enabled",
      "vorn.enabledx",
      "xvorn.enabled",
      "vorn.enable",
      "vorn.enabled\n",
      "vorn.enabled.x",
      "remote.",
      "remote.origin.url",
      "remote.a b.url",
      "remote.\xc3\xa9.url",
      "remote.\xff.url",
      "remote.x\n.url",
      "remote.\xe0\x80\x80.url",
      "remote.\xc3",
      "remote.\xf4\x90\x80\x80",
      "remote.\xf5\x80\x80\x80",
      std::string("remote.a\0b.url", 14),
      "remote",
      "remotes.origin.url",
      "xremote.a",
      "url.",
      "url.https://x/.insteadof",
      "url.\xc0\x80.insteadof",
      "user.name",
      "user.email",
      "user.names",
      "user.emai",
      "user.signingkey",
      "core.commentchar",
      "core.commentstring",
      "core.commentchars",
      "core.comment",
      "core.editor",
      "commit.cleanup",
      "commit.cleanupx",
      "commit.template",
      "alias.",
      "alias.ci",
      "alias.co\x7f",
      "alias.\xe2\x82",
      "i18n.logoutputencoding",
      "i18n.commitencoding",
      "i18n.commitencodingx",
      "i18n.foo",
      "",
      ".",
      "\n",
      "VORN.ENABLED",
  };
  for (std::string_view pattern :
       {kRepoSettingsKeys, kPushSettingsKeys, kEncodingKeys, kMessageSettingsKeys, kHookKeys}) {
    const ConfigKeyMatch match = hookKeyMatch(pattern);
    // Must be an ASSERT, as match is called below and a null one would crash the run.
    ASSERT_NE(match, nullptr) << pattern;
    // Passes the pattern with its length, so nothing depends on a terminator behind the
    // string_view.
    RE2 re(re2::StringPiece(pattern.data(), pattern.size()));
    ASSERT_TRUE(re.ok()) << pattern;
    for (const auto& key : keys)
      EXPECT_EQ(match(key), RE2::PartialMatch(key, re)) << pattern << " " << base::Quote(key);
  }
  // A pattern outside the known set has no matcher and gives null, so callers must test the result
  // before calling it.
  EXPECT_EQ(hookKeyMatch("^core\\."), nullptr);
}

TEST(GitWildmatch, PathnameRules) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"**/repo/.git", "/a/b/repo/.git", true},
      {"**/repo/.git", "/repo/.git", true},
      {"/a/*/c", "/a/b/c", true},
      {"/a/*/c", "/a/b/x/c", false},
      {"/a/**/c", "/a/c", true},
      {"/a/**/c", "/a/b/x/c", true},
      {"/a/**", "/a/b/c", true},
      {"/a*", "/a/b", false},
      {"/a?c", "/abc", true},
      {"/a?c", "/a/c", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"\\*x", "*x", true},
      {"main", "main2", false},
      {"feat/**", "feat/a/b", true},
      {"x**y", "xa/y", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gitWildmatch(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
  // The third argument makes the match ignore case.
  EXPECT_EQ(gitWildmatch("/REPO/*", "/repo/x", true), true);
  // A named character class gives neither yes nor no, so that the caller can leave the question to
  // git.
  EXPECT_EQ(gitWildmatch("[[:alpha:]]", "a"), std::nullopt);
}

// What `git diff-tree` says of one commit: id, parents, message (trimmed) and files.
struct Facts {
  std::string id;
  std::vector<std::string> parents;
  std::string message;
  std::vector<std::string> files;
  // Compares member by member, so the order of parents and files must agree as well.
  bool operator==(const Facts&) const = default;
};

// Lets a failed EXPECT_EQ print both sides readably; the quoted message shows newlines and odd
// bytes.
std::ostream& operator<<(std::ostream& os, const Facts& f) {
  return os << f.id << " [" << base::Join(f.parents, " ") << "] " << base::Quote(f.message) << " {"
            << base::Join(f.files, ",") << "}";
}

Facts GitFacts(const std::string& dir, const std::string& id) {
  // The format ends id, parents and message with a NUL each, so a message of several lines stays
  // one part. --always keeps this header for commits with no listed change, such as an empty
  // commit or a merge, for which diff-tree shows no differences by default.
  auto r = GitAt(dir, {"diff-tree", "--no-color", "-r", "--name-only", "--always", "-z",
                       "--format=%H%x00%P%x00%B%x00", id, "--"});
  auto parts = base::Split(r.out, std::string_view("\0", 1));
  Facts f;
  // Without the three header parts git gave no usable answer. The empty Facts returned then cannot
  // equal a commit that was read, as that one has an id.
  if (parts.size() < 3) return f;
  f.id = parts[0];
  f.parents = base::Fields(parts[1]);
  // The reader's message is trimmed in the same way before the comparison, so blanks around the
  // message do not count.
  f.message = base::TrimSpace(parts[2]);
  for (size_t i = 3; i < parts.size(); ++i) {
    std::string name = parts[i];
    // A newline between header and list would otherwise stick to the first name: "\nmain.txt"
    // becomes "main.txt".
    if (name.starts_with("\n")) name.erase(0, 1);
    if (!name.empty()) f.files.push_back(name);
  }
  return f;
}

class NativeObjectsTest : public ::testing::Test {
 protected:
  // Every commit read as git reads it; the file lists of those named are left to git.
  void ExpectEveryCommitAsGitReadsIt(const std::string& when,
                                     const std::set<std::string>& files_left_to_git = {}) {
    SCOPED_TRACE(when);
    GitObjectReader::ForgetReadCommits();  // each phase reads the files as they are now
    // Opened anew in each phase, because gc and repack replace the files that an earlier reader
    // was opened on.
    auto reader = GitObjectReader::Open(repo.Dir());
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->head(), repo.Head());
    auto ids = base::SplitLines(repo.Git("rev-list", "--all"));
    // Guards against a short or empty list, with which the loop below would pass without checking
    // much.
    ASSERT_GT(ids.size(), 10u);
    for (const auto& id : ids) {
      auto commit = reader->commit(id);
      ASSERT_TRUE(commit) << id;
      auto files = reader->changedFiles(*commit);
      // The commit itself must still be readable here; only its file list has to be absent, and
      // the comparison with git is skipped.
      if (files_left_to_git.contains(id)) {
        EXPECT_FALSE(files) << id;
        continue;
      }
      ASSERT_TRUE(files) << id;
      Facts got{commit->id, commit->parents, base::TrimSpace(commit->message), *files};
      EXPECT_EQ(got, GitFacts(repo.Dir(), id));
    }
  }

  // Stored as deltas in the pack: objects of a type with a base (the last column).
  size_t Deltas(const std::string& type) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(repo.Path(".git/objects/pack"))) {
      // verify-pack takes the index, one for each pack. With -v it prints five columns for an
      // object stored whole and seven for a delta, which adds its depth and base, hence the test
      // for 7 fields.
      if (e.path().extension() != ".idx") continue;
      for (const auto& line : base::SplitLines(repo.Git("verify-pack", "-v", e.path().string())))
        if (auto f = base::Fields(line); f.size() == 7 && f[1] == type) ++n;
    }
    return n;
  }

  test::TempHome home;
  GitRepo repo{home.Root() + "/repo"};
};

TEST_F(NativeObjectsTest, CommitsAndChangedFilesBeforeAndAfterGc) {
  // A wide tree changed a little per commit (its trees become deltas), and every kind of change:
  // nested paths, odd names, a deletion, a file turning into a folder and back, a mode, a link,
  // a merge.
  for (int i = 0; i < 60; ++i) repo.Write("wide/f" + std::to_string(i) + ".txt", std::to_string(i) + "\n");
  repo.Write("a", "a\n");
  repo.Write("deep/x/y/z.txt", "z\n");
  repo.Commit("root commit");
  for (int i = 0; i < 12; ++i) {
    // i * 5 runs from 0 to 55, so each of the twelve commits changes a different one of the sixty
    // files and adds none.
    repo.Write("wide/f" + std::to_string(i * 5) + ".txt", "changed " + std::to_string(i) + "\n");
    repo.Commit("Change " + std::to_string(i) + "\n\nbody line\n\nVORN: r" + std::to_string(i));
  }
  fs::remove(repo.Path("a"));
  repo.Write("a/inner", "now a folder\n");
  // A tree sorts a folder as if its name ended in a slash, and "-" comes before "/". So "a" as a
  // file stands before "a-b", but as a folder after it, and a comparison of old and new tree that
  // goes by plain names would lose step.
  repo.Write("a-b", "sorts between\n");
  repo.Write("\xc3\xa9 q\"uote\tab.txt", "names are bytes\n");
  repo.Commit("file to folder");
  fs::remove_all(repo.Path("a"));
  repo.Write("a", "a file again\n");
  // deep held nothing but x, and git stores no empty folders, so the whole of deep leaves the
  // tree.
  fs::remove_all(repo.Path("deep/x"));
  repo.Commit("folder to file, deep removal");
  ::chmod(repo.Path("a").c_str(), 0755);
  fs::create_symlink("a", repo.Path("link"));
  repo.Commit("mode and link");
  repo.Commit("empty");
  repo.CheckoutNew("side");
  repo.Write("side.txt", "side\n");
  repo.Commit("side");
  repo.Checkout("main");
  repo.Write("main.txt", "main\n");
  repo.Commit("main");
  repo.Git("merge", "-q", "--no-ff", "-m", "merge side", "side");
  repo.Git("commit", "-q", "--allow-empty", "-m", "  leading blanks\n\n\n");

  // A "parent" line that does not follow the tree (only a literal write makes one): git takes
  // no parent from it.
  const std::string tree = repo.Git("rev-parse", "HEAD^{tree}");
  // git expects the parent lines directly after the tree line, and here the author comes between.
  // --literally lets hash-object store the object without checking its format.
  platform::RunOptions literal;
  literal.stdin_data = "tree " + tree + "\nauthor A <a@x> 1 +0000\nparent " + repo.Head() +
                       "\ncommitter A <a@x> 1 +0000\n\nparent after author\n";
  auto odd = repo.TryGit({"hash-object", "-t", "commit", "-w", "--literally", "--stdin"}, literal);
  ASSERT_TRUE(odd.ok()) << odd.err;
  // The branch makes the object reachable, so that rev-list --all lists it for the comparison.
  repo.Git("update-ref", "refs/heads/odd", base::TrimSpace(odd.out));

  // A submodule: git lists its entry or not by its settings (ignore = all, in .gitmodules or
  // the repository's configuration, leaves it out), so those lists are git's to give.
  std::set<std::string> submodule_commits;
  // git takes an empty folder for a submodule that is not checked out, so the entry does not look
  // deleted.
  fs::create_directories(repo.Path("sub"));
  repo.Write(".gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n\tignore = all\n");
  repo.Git("add", ".gitmodules");
  // Mode 160000 marks a submodule entry, whose id is a commit rather than a blob. It is written
  // straight into the index, so no real submodule is needed; the id used is that of the merge
  // commit.
  repo.Git("update-index", "--add", "--cacheinfo", "160000," + repo.Git("rev-parse", "HEAD~1") + ",sub");
  repo.Git("commit", "-q", "-m", "add a submodule");
  submodule_commits.insert(repo.Head());
  repo.Git("config", "submodule.sub.ignore", "all");
  // Names another commit than before, so the entry really changes: HEAD is now one commit further,
  // and HEAD~3 is the first parent of the merge that the entry named.
  repo.Git("update-index", "--cacheinfo", "160000," + repo.Git("rev-parse", "HEAD~3") + ",sub");
  repo.Git("commit", "-q", "-m", "move the submodule");
  submodule_commits.insert(repo.Head());
  repo.Write("beside-sub.txt", "a file beside the submodule\n");
  // Not put into submodule_commits: the submodule entry is the same as in the parent, so the
  // reader must give this file list itself.
  repo.Commit("beside the submodule");

  ExpectEveryCommitAsGitReadsIt("loose objects", submodule_commits);
  repo.Git("gc", "-q");
  // Proves that the pack holds tree deltas; without them the next comparison would not reach the
  // code that resolves them.
  EXPECT_GT(Deltas("tree"), 0u);
  ExpectEveryCommitAsGitReadsIt("after gc (offset deltas)", submodule_commits);
  // -f computes the deltas afresh instead of copying them with their offsets, and the setting has
  // each base named by its id. -a -d puts everything into one pack and drops the old one.
  repo.Git("-c", "pack.useDeltaBaseOffset=false", "repack", "-a", "-d", "-q", "-f");
  EXPECT_GT(Deltas("tree"), 0u);
  ExpectEveryCommitAsGitReadsIt("after a repack with deltas by id", submodule_commits);
  repo.Write("new.txt", "new\n");
  repo.Commit("loose on top of the pack");
  ExpectEveryCommitAsGitReadsIt("loose and packed", submodule_commits);
}

// The walks of one push read the same commits: a commit one reader parsed is the next reader's
// without a read of its object, even once its file is gone.
TEST_F(NativeObjectsTest, ACommitReadOnceServesEveryReaderOfTheFolder) {
  repo.Write("a", "a\n");
  repo.Commit("first");
  const std::string head = repo.Head();
  auto first = GitObjectReader::Open(repo.Dir());
  ASSERT_TRUE(first);
  auto read = first->commit(head);
  ASSERT_TRUE(read);
  // A loose object lies in a folder named by the first two digits of its id, under the remaining
  // ones. With it gone, the second reader can have the commit only from what the first one parsed.
  fs::remove(repo.Path(".git/objects/" + head.substr(0, 2) + "/" + head.substr(2)));
  auto second = GitObjectReader::Open(repo.Dir());
  ASSERT_TRUE(second);
  auto again = second->commit(head);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message, read->message);
  EXPECT_EQ(again->tree, read->tree);
  // Empties what the readers share. The same reader that answered a moment ago now fails, so it
  // keeps no copy of its own.
  GitObjectReader::ForgetReadCommits();
  EXPECT_FALSE(second->commit(head));  // read from its files again: there is none
}

TEST_F(NativeObjectsTest, WhatGitReadsOtherwiseIsLeftToIt) {
  repo.Commit("first");
  const std::string second = repo.Commit("second");
  // Shows that the unchanged repository opens, so the refusals below come from what each case
  // adds.
  ASSERT_TRUE(GitObjectReader::Open(repo.Dir()));
  EXPECT_FALSE(GitObjectReader::Open(repo.Path("no-such-dir")));

  // An object that is not there (a partial clone's) is no answer.
  auto reader = GitObjectReader::Open(repo.Dir());
  // The id is well formed, 40 hex digits, so it is the missing object that leaves the reader
  // without an answer.
  EXPECT_FALSE(reader->commit(std::string(40, 'a')));

  // Each make brings the repository into one state for which Open must return nothing, and undo
  // takes just that state back.
  struct Case {
    const char* what;
    std::function<void()> make, undo;
  } cases[] = {
      {"a replace ref", [&] { repo.Git("replace", second, repo.Git("rev-parse", "HEAD~1")); },
       [&] { repo.Git("replace", "-d", second); }},
      {"alternates", [&] { WriteFile(repo.Path(".git/objects/info/alternates"), "/nowhere\n"); },
       [&] { fs::remove(repo.Path(".git/objects/info/alternates")); }},
      {"a shallow history", [&] { WriteFile(repo.Path(".git/shallow"), second + "\n"); },
       [&] { fs::remove(repo.Path(".git/shallow")); }},
      {"another log encoding", [&] { repo.Git("config", "i18n.logOutputEncoding", "ISO-8859-1"); },
       [&] { repo.Git("config", "--unset", "i18n.logOutputEncoding"); }},
  };
  for (const auto& c : cases) {
    c.make();
    EXPECT_FALSE(GitObjectReader::Open(repo.Dir())) << c.what;
    c.undo();
    // Opening again shows that the state alone caused the refusal, that a refusal is not
    // remembered, and that the next case starts from a repository that opens.
    EXPECT_TRUE(GitObjectReader::Open(repo.Dir())) << c.what;
  }

  fs::create_directories(home.Root() + "/sha256");
  test::RunGit(home.Root() + "/sha256", {"init", "-q", "--object-format=sha256", "-b", "main"});
  GitRepo sha256 = GitRepo::Open(home.Root() + "/sha256");
  // With a commit in place, the refusal cannot come from an empty history, only from the other
  // object format.
  sha256.Commit("first");
  EXPECT_FALSE(GitObjectReader::Open(sha256.Dir()));
}

}  // namespace
