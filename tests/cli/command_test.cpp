// The parser: command lookup, flags, argument rules, the pre-run hook and errors as values.
#include "cli/command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/strings.h"
#include "cli/root.h"

namespace vorn::cli {
namespace {

// Tests the command parser from lookup to exit code, then the handling of the program name and the
// real command list. The parser tests build a small command tree with makeTree, run it through
// ExecuteArgs and compare what the tree recorded: runs, hook calls and both output streams. Table
// cases each get a new tree, because flag values and records stay in it after a run. The last two
// tests call argumentsFor and NewRoot directly instead.
struct Tree {
  std::unique_ptr<Command> root;
  // Points into the tree owned by root, so it is valid only as long as root is.
  Command* leaf = nullptr;
  std::vector<std::string> ran;     // "<command path>: <args>" of each run
  std::vector<std::string> hooked;  // the same for each pre-run hook call
  std::ostringstream out, err;
};

// vorn ─ leaf (flags) ─ group ─ sub ; plus none, most1, any
std::unique_ptr<Tree> makeTree() {
  // The tree lives on the heap because the commands keep pointers to its streams and record lists;
  // returning the unique_ptr leaves those addresses unchanged.
  auto t = std::make_unique<Tree>();
  t->root = std::make_unique<Command>();
  Command& root = *t->root;
  root.use = "vorn";
  root.SetOut(&t->out);
  root.SetErr(&t->err);
  // Takes the list to write to and returns a handler that fits both run and the pre-run hook.
  // Running leaf with a and b appends "vorn leaf: a,b"; without arguments the entry ends after the
  // colon and blank.
  auto record = [tp = t.get()](std::vector<std::string>* into) {
    return [into](Command& c, const Args& a) -> Status {
      into->push_back(c.CommandPath() + ": " + base::Join(a, ","));
      return {};
    };
  };
  // Set on the root only, yet expected for nested commands such as "group sub" as well.
  root.persistent_pre_run = record(&t->hooked);
  root.run = record(&t->ran);
  // A short marker replaces the real help text, so the tests can tell which command's help was
  // asked for without depending on its layout.
  root.help_func = [](Command& c) { c.OutOrStdout() << "HELP " << c.CommandPath() << "\n"; };

  auto leaf = std::make_unique<Command>();
  leaf->use = "leaf [x]";
  leaf->aliases = {"lf"};
  leaf->args = ArgsRule::Arbitrary();
  leaf->Flags().BoolP("yes", 'y', false, "assume yes");
  leaf->Flags().BoolP("verbose", 'v', false, "more output");
  leaf->Flags().StringP("name", 'n', "dflt", "a name");
  leaf->Flags().Int("count", 0, "a count");
  leaf->run = record(&t->ran);
  // AddCommand takes over ownership and returns a reference to the stored command, which is where
  // the leaf pointer comes from.
  t->leaf = &root.AddCommand(std::move(leaf));

  auto group = std::make_unique<Command>();
  // This command gets no run handler, so calling it by itself must show its help.
  group->use = "group";
  auto sub = std::make_unique<Command>();
  sub->use = "sub";
  sub->run = record(&t->ran);
  group->AddCommand(std::move(sub));
  root.AddCommand(std::move(group));

  // These two differ only in their argument rule, so a rejected call can be put down to that rule.
  for (auto [use, rule] :
       {std::pair{"none", ArgsRule::NoArgs()}, std::pair{"most1", ArgsRule::MaximumN(1)}}) {
    auto c = std::make_unique<Command>();
    c->use = use;
    c->args = rule;
    c->run = record(&t->ran);
    root.AddCommand(std::move(c));
  }
  return t;
}

// Each case must run leaf exactly once and print nothing. Short flags can be joined (-yv), a short
// flag's value may follow directly or after an equals sign (-nx, -n=x), and everything after -- is
// positional, as is a lone dash. A flag of leaf is accepted even before the command name.
TEST(Parser, FlagForms) {
  struct Case {
    Args args;
    bool yes, verbose;
    std::string name;
    int64_t count;
    std::string positional;
  } cases[] = {
      {{"leaf"}, false, false, "dflt", 0, ""},
      {{"leaf", "-y"}, true, false, "dflt", 0, ""},
      {{"leaf", "-yv", "a"}, true, true, "dflt", 0, "a"},
      {{"leaf", "--name=bob", "--count", "7"}, false, false, "bob", 7, ""},
      {{"leaf", "--name", "bob", "a", "b"}, false, false, "bob", 0, "a,b"},
      {{"leaf", "-n", "x"}, false, false, "x", 0, ""},
      {{"leaf", "-nx"}, false, false, "x", 0, ""},
      {{"leaf", "-n=x"}, false, false, "x", 0, ""},
      {{"leaf", "--yes=false"}, false, false, "dflt", 0, ""},
      {{"leaf", "--name="}, false, false, "", 0, ""},
      {{"leaf", "a", "--yes", "b"}, true, false, "dflt", 0, "a,b"},
      {{"leaf", "--", "--yes", "-n"}, false, false, "dflt", 0, "--yes,-n"},
      {{"leaf", "-"}, false, false, "dflt", 0, "-"},
      {{"lf", "-y"}, true, false, "dflt", 0, ""},
      {{"--yes", "leaf"}, true, false, "dflt", 0, ""},
  };
  for (const auto& c : cases) {
    auto t = makeTree();
    std::string label = base::Join(c.args, " ");
    auto st = t->root->ExecuteArgs(c.args);
    ASSERT_TRUE(st) << label << ": " << st.error().message;
    ASSERT_EQ(t->ran, std::vector<std::string>{"vorn leaf: " + c.positional}) << label;
    const FlagSet& f = t->leaf->Flags();
    EXPECT_EQ(*f.GetBool("yes"), c.yes) << label;
    EXPECT_EQ(*f.GetBool("verbose"), c.verbose) << label;
    EXPECT_EQ(*f.GetString("name"), c.name) << label;
    EXPECT_EQ(*f.GetInt("count"), c.count) << label;
    // Holds because no case passes the default explicitly: "--name=" gives an empty name and still
    // counts as changed, while a case with "--name=dflt" would break this comparison.
    EXPECT_EQ(f.Changed("name"), c.name != "dflt") << label;
    EXPECT_EQ(t->out.str(), "") << label;
  }
}

// A failed parse must leave no trace but the returned error. In "-yq" the valid y does not save
// the call, and in "--nosuch -h" the bad flag is reported before the help request is honoured.
// Extra arguments to a command that takes none are reported as an unknown command, not as a count.
TEST(Parser, ErrorsAreReturnedNotPrinted) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"nosuch"}, "unknown command \"nosuch\" for \"vorn\""},
      {{"leaf", "--nosuch"}, "unknown flag: --nosuch"},
      {{"leaf", "-yq"}, "unknown shorthand flag: 'q' in -yq"},
      {{"leaf", "--name"}, "flag needs an argument: --name"},
      {{"leaf", "-n"}, "flag needs an argument: 'n' in -n"},
      {{"leaf", "--count", "x1"},
       "invalid argument \"x1\" for \"--count\" flag: parsing \"x1\": invalid syntax"},
      {{"leaf", "--yes=maybe"},
       "invalid argument \"maybe\" for \"--yes\" flag: parsing \"maybe\": invalid syntax"},
      {{"none", "a"}, "unknown command \"a\" for \"vorn none\""},
      {{"most1", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"leaf", "--nosuch", "-h"}, "unknown flag: --nosuch"},
  };
  for (const auto& c : cases) {
    auto t = makeTree();
    auto st = t->root->ExecuteArgs(c.args);
    ASSERT_FALSE(st) << base::Join(c.args, " ");
    EXPECT_EQ(st.error().message, c.want);
    EXPECT_TRUE(t->ran.empty());
    EXPECT_TRUE(t->hooked.empty()) << "the hook runs only after the arguments were validated";
    EXPECT_EQ(t->out.str(), "");
    EXPECT_EQ(t->err.str(), "");
  }
}

// A help request through -h or --help, or a bare group, prints help and skips both the hook and
// the run. The root has a run handler of its own, so an empty command line runs it instead of
// showing help.
TEST(Parser, PreRunHookAndHelpRequests) {
  struct Case {
    Args args;
    std::string help;  // expected help output, empty when the command runs
    // The entry expected in the hook list, and in the run list too except for the help command;
    // empty when neither may be called.
    std::string ran;
  } cases[] = {
      {{"leaf", "a"}, "", "vorn leaf: a"},
      {{"most1", "a"}, "", "vorn most1: a"},
      {{"group", "sub"}, "", "vorn group sub: "},
      {{}, "", "vorn: "},
      {{"help", "leaf"}, "HELP vorn leaf\n", "vorn help: leaf"},
      {{"leaf", "-h"}, "HELP vorn leaf\n", ""},
      {{"leaf", "a", "--help"}, "HELP vorn leaf\n", ""},
      {{"-h"}, "HELP vorn\n", ""},
      {{"group"}, "HELP vorn group\n", ""},
  };
  for (const auto& c : cases) {
    auto t = makeTree();
    std::string label = base::Join(c.args, " ");
    ASSERT_TRUE(t->root->ExecuteArgs(c.args)) << label;
    EXPECT_EQ(t->out.str(), c.help) << label;
    // The built-in help command runs like any other command and passes through the hook,
    // but its own run is the help lookup, so nothing in `ran` for it.
    bool via_help_command = !c.args.empty() && c.args[0] == "help";
    if (c.ran.empty()) {
      EXPECT_TRUE(t->hooked.empty()) << label;
      EXPECT_TRUE(t->ran.empty()) << label;
    } else if (via_help_command) {
      EXPECT_EQ(t->hooked, std::vector<std::string>{c.ran}) << label;
      EXPECT_TRUE(t->ran.empty()) << label;
    } else {
      EXPECT_EQ(t->hooked, std::vector<std::string>{c.ran}) << label;
      EXPECT_EQ(t->ran, std::vector<std::string>{c.ran}) << label;
    }
  }
}

TEST(Parser, RunErrorKeepsItsCode) {
  auto t = makeTree();
  // The code is attached to the error value itself, so it has to survive the way back through
  // ExecuteArgs for ExitCode to find it.
  t->leaf->run = [](Command&, const Args&) -> Status { return Fail(CodedError(3, Err("findings"))); };
  auto st = t->root->ExecuteArgs({"leaf"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "findings");
  EXPECT_EQ(ExitCode(std::optional<Error>(st.error())), 3);
}

// Only the last part of the program path counts, and it must match exactly: "vornrx" and a
// directory called vornr change nothing. On a match "review" is put before the remaining
// arguments; otherwise they are passed on without the program name.
TEST(Execute, VornrNameRunsReview) {
  struct Case {
    std::vector<const char*> argv;
    Args want;
  } cases[] = {
      {{"vornr"}, {"review"}},
      {{"/usr/local/bin/vornr", "--json", "x"}, {"review", "--json", "x"}},
      {{"vornrx"}, {}},
      {{"/opt/vornr/vorn", "version"}, {"version"}},
      {{"vorn", "review"}, {"review"}},
  };
  for (auto& c : cases) {
    std::vector<char*> argv;
    // The cast is needed because argumentsFor takes the char** form that main receives.
    for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
    EXPECT_EQ(argumentsFor(static_cast<int>(argv.size()), argv.data()), c.want) << c.argv[0];
  }
  // With a count of zero there is no program name to look at, and the result is an empty list.
  EXPECT_EQ(argumentsFor(0, nullptr), Args{});
}

TEST(NewRoot, ChildrenGroupsAndHiddenCommands) {
  // The full child list in its order, "*" for hidden, with the group assignCommandGroups gives;
  // commands of later subsystems may not be there yet.
  const std::vector<std::string> table = {
      "__hooks*:", "version:help",           "doctor:help", "auth:setup",  "set:setup", "init:setup",
      "capture*:", "__vorn-upload-outbox*:", "report*:",    "review:work", "index*:"};
  auto root = NewRoot(Context{});
  std::vector<std::string> names;
  for (const auto& c : root->Children())
    names.push_back(c->Name() + (c->hidden ? "*" : "") + ":" + c->group_id);
  // Keeps the table entries that are present, in table order. A command missing from the root is
  // tolerated, but an unlisted one, a changed order, group or hidden mark makes the two lists
  // differ.
  std::vector<std::string> want;
  for (const auto& entry : table)
    if (std::find(names.begin(), names.end(), entry) != names.end()) want.push_back(entry);
  EXPECT_EQ(names, want);
  // These must exist in any case, since the filtering above would let their absence pass.
  for (const char* must : {"version:help", "doctor:help", "capture*:", "report*:", "review:work", "index*:"})
    EXPECT_NE(std::find(names.begin(), names.end(), must), names.end()) << must;
  ASSERT_EQ(root->Groups().size(), 3u);
  // Joins id and title so that one comparison checks both: "setup" and "Setup:" give
  // "setupSetup:".
  EXPECT_EQ(root->Groups()[0].id + root->Groups()[0].title, "setupSetup:");
  EXPECT_EQ(root->Groups()[1].id + root->Groups()[1].title, "workWork:");
  EXPECT_EQ(root->Groups()[2].id + root->Groups()[2].title, "helpHelp:");
  for (const auto& c : root->Children()) EXPECT_TRUE(c->styled) << c->Name();
  // Looking up vornr as a command name must also lead to review, apart from the program name
  // handling tested above.
  EXPECT_EQ(root->FindChild("vornr")->Name(), "review");
}

}  // namespace
}  // namespace vorn::cli
