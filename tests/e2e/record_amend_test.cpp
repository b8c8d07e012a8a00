// An amend that post-commit already filed needs no second vorn: end to end with the scripts
// `vorn init` installs (per repository and machine-wide), each amend of the table is run twice
// from the same state, once as the user runs it and once with post-commit's note taken away
// before post-rewrite, and every table of the store must come out the same.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/strings.h"
#include "record_support.h"
#include "support/files.h"
#include "support/run_vorn.h"

using namespace vorn;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNote = "vorn-filed-amend";
// Fixed dates make the second run of an amend produce the very commits of the first.
const std::vector<std::pair<std::string, std::string>> kDates = {{"GIT_AUTHOR_DATE", "@1700000000 +0000"},
                                                                 {"GIT_COMMITTER_DATE", "@1700000000 +0000"}};

class AmendE2E;

struct AmendCase {
  std::string name;
  std::function<void(AmendE2E&)> setup;  // before the state both runs start from
  std::function<std::vector<std::vector<std::string>>(AmendE2E&)> action;
  bool shortcut;                     // post-rewrite finds post-commit's note and starts no vorn
  bool failing_post_commit = false;  // post-commit's vorn cannot reach the store
  bool new_id = false;               // the amended commit gets a random revision id
};

class AmendE2E : public test::RecordFixture, public ::testing::WithParamInterface<std::tuple<bool, size_t>> {
 public:
  using RecordFixture::Commit;
  using RecordFixture::Git;
  using RecordFixture::repo;

  void SetUp() override {
    test::RunVornOptions opts;
    opts.cwd = repo.Dir();
    auto r = test::RunVorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    if (!MachineWide()) return;
    r = test::RunVorn({"init", "--global", "--yes"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  bool MachineWide() const { return std::get<0>(GetParam()); }

  // Runs a step of an action: leading NAME=value words are its environment.
  void Step(const std::vector<std::string>& step) {
    auto env = kDates;
    size_t i = 0;
    for (; i < step.size() && step[i].find('=') != std::string::npos && step[i].front() != '-'; ++i)
      env.emplace_back(step[i].substr(0, step[i].find('=')), step[i].substr(step[i].find('=') + 1));
    Git(std::vector<std::string>(step.begin() + i, step.end()), env);
  }

  std::string HooksDir() const {
    return MachineWide() ? home.VornHome() + "/hooks" : repo.Path(".git/hooks");
  }
  std::string Saved(const std::string& name) const { return home.Root() + "/saved-" + name; }
  std::string Log() const { return home.Root() + "/post-rewrite.log"; }
  std::string Trailer(const std::string& rev) {
    auto lines = base::SplitLines(base::TrimSpace(repo.Git("log", "-1", "--format=%B", rev)));
    return lines.empty() ? "" : lines.back();
  }

  // Puts a script before vorn's own hook of that name; the hook itself runs after it.
  void Wrap(const std::string& name, const std::string& before) {
    const std::string path = HooksDir() + "/" + name;
    if (!fs::exists(Saved(name))) fs::copy_file(path, Saved(name));
    test::WriteScript(path, "#!/bin/sh\n" + before + "exec " + test::ShellQuote(Saved(name)) + " \"$@\"\n");
  }
  void Unwrap() {
    for (const char* name : {"post-commit", "post-rewrite"})
      if (fs::exists(Saved(name))) {
        fs::remove(HooksDir() + "/" + name);
        fs::rename(Saved(name), HooksDir() + "/" + name);
      }
  }

  // Every table of the store, with the times taken out (the two runs differ in them) and each
  // commit and revision id named by its first appearance (an amend that takes a new id takes a
  // random one).
  std::string Tables() const {
    // The stamp's tokens are random on every write: its row says nothing of the records.
    std::string dump;
    for (const auto& line : base::SplitLines(Sql(".dump")))
      if (!line.starts_with("INSERT INTO store_stamp ")) dump += line + "\n";
    auto word = [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-';
    };
    std::map<std::string, std::string> names;
    std::string out;
    for (size_t i = 0; i < dump.size();) {
      if (!word(dump[i])) {
        out += dump[i++];
        continue;
      }
      size_t j = i;
      while (j < dump.size() && word(dump[j])) ++j;
      std::string w = dump.substr(i, j - i);
      const bool digits = w.find_first_not_of("0123456789") == std::string::npos;
      const bool quoted = i > 0 && dump[i - 1] == '\'' && j < dump.size() && dump[j] == '\'';
      if (digits && w.size() == 13) {
        w = "<time>";
      } else if (quoted && (w.size() == 40 || w.size() == 22)) {
        auto [it, fresh] = names.try_emplace(w, "<id" + std::to_string(names.size() + 1) + ">");
        w = it->second;
      }
      out += w;
      i = j;
    }
    return out;
  }

  void Run(const AmendCase& c);

 private:
  void Snapshot(const std::string& dir) {
    fs::create_directories(dir);
    for (const char* suffix : {"", "-wal", "-shm"})
      if (fs::exists(DBPath() + suffix)) fs::copy_file(DBPath() + suffix, dir + "/db" + suffix);
  }
  void Restore(const std::string& dir) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::remove(DBPath() + suffix);
      if (fs::exists(dir + "/db" + suffix)) fs::copy_file(dir + "/db" + suffix, DBPath() + suffix);
    }
  }
};

void AmendE2E::Run(const AmendCase& c) {
  SCOPED_TRACE(c.name);
  c.setup(*this);
  const std::string old_head = repo.Head();
  const std::string refs = repo.Git("for-each-ref", "--format=%(refname) %(objectname)", "refs/heads");
  const std::string branch = repo.TryGit({"symbolic-ref", "-q", "--short", "HEAD"}).out;
  const std::string snapshot = home.Root() + "/snapshot";
  fs::remove_all(snapshot);
  Snapshot(snapshot);
  const auto steps = c.action(*this);
  const std::string db = test::ShellQuote(DBPath());
  const std::string note = "\"$(git rev-parse --git-dir)/" + std::string(kNote) + "\"";
  const std::string fail =
      c.failing_post_commit
          ? "VORN_HOME=" + test::ShellQuote(home.Root() + "/a-file/vorn") + "\nexport VORN_HOME\n"
          : "";
  test::WriteScript(home.Root() + "/a-file", "");

  // As the user runs it; the note post-rewrite finds is logged.
  fs::remove(Log());
  Wrap("post-rewrite",
       "printf '%s:%s\\n' \"$1\" \"$(cat " + note + " 2>/dev/null)\" >> " + test::ShellQuote(Log()) + "\n");
  if (!fail.empty()) Wrap("post-commit", fail);
  for (const auto& step : steps) Step(step);
  const std::string head = repo.Head();
  const std::string with_note = Tables();
  const std::string log = test::ReadAll(Log());
  Unwrap();

  // Back to the state before, then the same amend with the note taken away.
  Git({"checkout", "-q", "-f", "--detach", old_head});
  for (const auto& line : base::SplitLines(repo.Git("for-each-ref", "--format=%(refname)", "refs/heads")))
    Git({"update-ref", "-d", line});
  for (const auto& line : base::SplitLines(refs)) {
    auto f = base::Fields(line);
    Git({"update-ref", f[0], f[1]});
  }
  if (!base::TrimSpace(branch).empty()) Git({"checkout", "-q", "-f", base::TrimSpace(branch)});
  ASSERT_EQ(repo.Head(), old_head);
  fs::remove(repo.Path(".git/" + std::string(kNote)));
  Restore(snapshot);
  Wrap("post-rewrite", "sqlite3 -batch " + db + " .dump > " + test::ShellQuote(home.Root() + "/before-") +
                           "\"$1\"" + "\nrm -f " + note + "\n");
  if (!fail.empty()) Wrap("post-commit", fail);
  for (const auto& step : steps) Step(step);
  Unwrap();
  if (!c.new_id) {
    EXPECT_EQ(repo.Head(), head);
  }
  EXPECT_EQ(Tables(), with_note);
  // Either way the change of HEAD's revision id is at HEAD, where no branch holds the commit
  // the amend replaced (a copy leaves the change with a commit still on its branch).
  const std::string id = IDOf("HEAD");
  if (!id.empty() && base::IsBlank(repo.Git("for-each-ref", "--contains", old_head, "refs/heads"))) {
    EXPECT_EQ(Sql("select current_commit_id from changes where jj_change_id = '" + id + "'"), repo.Head());
  }

  // The amend's own report: the note named exactly git's pair where post-commit filed it, and
  // then vorn's post-rewrite, run on what post-commit left, wrote nothing at all.
  std::string amend_line;
  for (const auto& line : base::SplitLines(log))
    if (line.starts_with("amend:")) amend_line = line;
  ASSERT_FALSE(amend_line.empty()) << log;
  if (c.shortcut) {
    EXPECT_EQ(amend_line.substr(6).size(), 81u) << amend_line;
    EXPECT_EQ(amend_line.substr(6 + 41), head) << amend_line;
    EXPECT_EQ(base::TrimSpace(test::ReadAll(home.Root() + "/before-amend")), Sql(".dump"));
  } else {
    EXPECT_EQ(amend_line, "amend:") << log;
  }
  EXPECT_EQ(test::ReadAll(repo.Path(".git/" + std::string(kNote))), "");
  ExpectChangesMatchCommits();
}

using Steps = std::vector<std::vector<std::string>>;

Steps Amend(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"commit", "-q", "--amend"};
  args.insert(args.end(), extra.begin(), extra.end());
  return {args};
}

void TwoCommits(AmendE2E& t) {
  t.Commit("a.txt", "First");
  t.Commit("b.txt", "Second");
}

const std::vector<AmendCase>& Cases() {
  static const std::vector<AmendCase> cases = {
      {"no-edit", TwoCommits, [](AmendE2E&) { return Amend({"--no-edit"}); }, true},
      {"a new message that keeps the trailer", TwoCommits,
       [](AmendE2E& t) {
         return Amend({"-m", "Second, reworded\n\nWith a body.\n\n" + t.Trailer("HEAD")});
       },
       true},
      {"with the editor", TwoCommits,
       [](AmendE2E&) {
         return Steps{{"GIT_EDITOR=sed -i '1s/.*/Edited/'", "commit", "-q", "--amend"}};
       },
       true},
      {"a message without the trailer", TwoCommits,
       [](AmendE2E&) {
         return Amend({"-m", "Second, no trailer"});
       },
       false, false, true},
      {"a changed trailer", TwoCommits,
       [](AmendE2E& t) {
         std::string trailer = t.Trailer("HEAD");
         return Amend({"-m", "Second, another id\n\n" + trailer.substr(0, trailer.size() - 4) + "Zz9q"});
       },
       false},
      {"a commit the store never saw",
       [](AmendE2E& t) {
         t.Commit("a.txt", "First");
         t.repo.Write("b.txt", "b\n");
         t.Git({"add", "b.txt"});
         t.Git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "--no-verify", "-m", "Unseen"});
       },
       [](AmendE2E&) { return Amend({"--no-edit"}); }, false, false, true},
      {"a detached HEAD at the branch's commit",
       [](AmendE2E& t) {
         TwoCommits(t);
         t.Git({"checkout", "-q", "--detach"});
       },
       [](AmendE2E&) { return Amend({"--no-edit"}); }, false},
      {"a commit made on a detached HEAD",
       [](AmendE2E& t) {
         TwoCommits(t);
         t.Git({"checkout", "-q", "--detach"});
         t.Commit("c.txt", "Detached");
       },
       [](AmendE2E&) { return Amend({"--no-edit"}); }, true},
      {"a rebase edit stop, then continue",
       [](AmendE2E& t) {
         TwoCommits(t);
         t.Commit("c.txt", "Third");
       },
       [](AmendE2E&) {
         return Steps{{"GIT_SEQUENCE_EDITOR=sed -i '1s/^pick/edit/'", "rebase", "-q", "-i", "HEAD~2"},
                      {"commit", "-q", "--amend", "--no-edit"},
                      {"rebase", "--continue"}};
       },
       false},
      {"right after a checkout to another branch", TwoCommits,
       [](AmendE2E&) {
         return Steps{{"checkout", "-q", "-b", "other"}, {"commit", "-q", "--amend", "--no-edit"}};
       },
       false},
      {"post-commit failing on the store", TwoCommits, [](AmendE2E&) { return Amend({"--no-edit"}); }, false,
       true},
      {"a second amend in a row",
       [](AmendE2E& t) {
         TwoCommits(t);
         t.Git({"commit", "-q", "--amend", "-m", "Second, first amend\n\n" + t.Trailer("HEAD")});
       },
       [](AmendE2E&) { return Amend({"--no-edit"}); }, true},
      // An exec line right after a pick git fast-forwarded amends the commit the pick left.
      {"a rebase exec amend after a fast-forwarded pick", TwoCommits,
       [](AmendE2E&) {
         return Steps{{"rebase", "-q", "--exec", "git commit -q --amend --no-edit", "HEAD~1"}};
       },
       false},
      {"a rebase exec amend through the editor after a fast-forwarded pick", TwoCommits,
       [](AmendE2E&) {
         return Steps{{"rebase", "-q", "--exec", "git commit -q --amend", "HEAD~1"}};
       },
       false},
      {"an amend that makes the very commit it amends",
       [](AmendE2E& t) {
         TwoCommits(t);
         t.Step({"commit", "-q", "--amend", "--no-edit"});
       },
       [](AmendE2E&) { return Amend({"--no-edit"}); }, true},
  };
  return cases;
}

TEST_P(AmendE2E, LeavesTheStoreAsWithoutTheNote) { Run(Cases()[std::get<1>(GetParam())]); }

INSTANTIATE_TEST_SUITE_P(Amends, AmendE2E,
                         ::testing::Combine(::testing::Bool(), ::testing::Range<size_t>(0, 15)),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param) ? "MachineWide_" : "PerRepository_";
                           for (char ch : Cases()[std::get<1>(info.param)].name)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// A named pipe where post-commit leaves its note neither holds the amend up nor passes for a
// note: post-commit cannot open it without a reader and removes it, and post-rewrite starts vorn.
class AmendNotePipeE2E : public test::RecordFixture {};

TEST_F(AmendNotePipeE2E, APipeInPlaceOfTheNoteHoldsNothingUp) {
  test::RunVornOptions opts;
  opts.cwd = repo.Dir();
  auto r = test::RunVorn({"init", "--yes", "--name", "Ada Dev", "--email", "ada@example.com"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  Commit("a.txt", "First");
  Commit("b.txt", "Second");
  const std::string note = repo.Path(".git/" + std::string(kNote));
  ASSERT_EQ(::mkfifo(note.c_str(), 0644), 0);
  Git({"commit", "-q", "--amend", "-m",
       "Second, reworded\n\n" + repo.Git("log", "-1", "--format=%(trailers:only,unfold)")});
  EXPECT_FALSE(fs::is_fifo(note));
  EXPECT_EQ(Count("select count(*) from changes where current_commit_id = '" + repo.Head() + "'"), 1);
  ExpectChangesMatchCommits();
}

}  // namespace
