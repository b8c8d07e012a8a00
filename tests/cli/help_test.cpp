// The styled help: the root screen and the help pages, as plain text (NO_COLOR) and styled.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "cli/root.h"
#include "cli/style.h"
#include "support/temp_home.h"
#include "termstyle/termstyle.h"

namespace vorn::cli {
namespace {

struct Captured {
  Status status;
  std::string out, err;
};

Captured run(const Args& args) {
  auto root = NewRoot(Context{});
  std::ostringstream out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  Captured c;
  c.status = root->ExecuteArgs(args);
  c.out = out.str();
  c.err = err.str();
  return c;
}

class PlainHelp : public ::testing::Test {
 protected:
  void SetUp() override { home_.Set("NO_COLOR", "1"); }
  test::TempHome home_;
};

// The root screen signed out with no key. The "Setup:" rows are those of the commands the tree
// holds so far (the other subsystems add them).
std::string rootScreen() {
  auto root = NewRoot(Context{});
  std::string setup;
  for (auto [name, row] : {std::pair{"init", "  init       Set up vorn in the current repository\n"},
                           std::pair{"auth", "  auth       Authenticate with vorn cloud\n"},
                           std::pair{"set", "  set        Configure local vorn settings\n"}})
    if (root->FindChild(name)) setup += row;
  if (!setup.empty()) setup = "Setup:\n" + setup + "\n";
  return "██╗   ██╗ ██████╗ ██████╗ ███╗   ██╗\n"
         "██║   ██║██╔═══██╗██╔══██╗████╗  ██║\n"
         "██║   ██║██║   ██║██████╔╝██╔██╗ ██║\n"
         "╚██╗ ██╔╝██║   ██║██╔══██╗██║╚██╗██║\n"
         " ╚████╔╝ ╚██████╔╝██║  ██║██║ ╚████║\n"
         "  ╚═══╝   ╚═════╝ ╚═╝  ╚═╝╚═╝  ╚═══╝\n"
         "automating version control and simplifying code review\n"
         "● Not signed in  vorn auth login\n"
         "● No model key (optional): `vorn set key` stores an OpenAI key for the code index's embeddings "
         "(`vorn index`); the review uses your AWS access\n"
         "\n"
         "$ vorn help\n"
         "\n"
         "Usage:\n"
         "  vorn [flags]\n"
         "  vorn [command]\n"
         "\n" +
         setup +
         "Work:\n"
         "  review (vornr) Review changes based on codebase & session context, along with independent "
         "resources\n"
         "\n"
         "Help:\n"
         "  doctor     Fix current vorn state\n"
         "  version    vorn version\n"
         "  help       Help screen\n"
         "\n"
         "Flags:\n"
         "  -h, --help   help for vorn\n"
         "\n"
         "Use \"vorn [command] --help\" for more information about a command.\n";
}

TEST_F(PlainHelp, RootScreenForHelpFlagAndHelpCommand) {
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"help"}}) {
    auto c = run(args);
    ASSERT_TRUE(c.status) << c.status.error().message;
    EXPECT_EQ(c.out, rootScreen()) << base::Join(args, " ");
    EXPECT_EQ(c.err, "");
  }
}

TEST_F(PlainHelp, BareRootShowsInitNoteOnlyWithoutIdentity) {
  auto c = run({});
  ASSERT_TRUE(c.status);
  EXPECT_EQ(c.out, "Run `vorn init` first.\n\n" + rootScreen());

  std::filesystem::create_directories(home_.VornHome());
  std::ofstream(home_.VornHome() + "/config.json") << R"({"user":{"name":"Ada","email":"ada@example.com"}})";
  c = run({});
  ASSERT_TRUE(c.status);
  EXPECT_EQ(c.out, rootScreen());
}

TEST_F(PlainHelp, HelpPages) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"help", "help"},
       "$ vorn help\n\n"
       "Help provides help for any command in the application.\n"
       "Simply type vorn help [path to command] for full details.\n\n"
       "Usage:\n  vorn help [command] [flags]\n\n"
       "Flags:\n  -h, --help   help for help\n"},
      {{"version", "-h"},
       "$ vorn version -h\n\n"
       "vorn version\n\n"
       "Usage:\n  vorn version [flags]\n\n"
       "Flags:\n"
       "  -h, --help   help for version\n"
       "      --json   print machine-readable version metadata\n"},
      {{"help", "review"},
       "$ vorn review -h\n\n"
       "Review changes based on codebase & session context, along with independent resources\n\n"
       "Usage:\n  vorn review [prompt] [flags]\n\n"
       "Aliases:\n  review, vornr\n\n"
       "Flags:\n"
       "      --base string      review the commit range <ref>...HEAD instead of the working tree, e.g. "
       "--base "
       "origin/main\n"
       "      --deep             run full-spectrum review with more local and indexed context\n"
       "      --fail-on string   exit 3 when findings at or above this level survive: none, any, "
       "speculative, "
       "worth-exploring, strong, blocking (exit 4 when there was nothing to review) (default \"none\")\n"
       "      --focus string     limit review to files under this path prefix\n"
       "  -h, --help             help for review\n"
       "      --json             print the review report as JSON instead of markdown\n"
       "      --no-publish       skip posting the PR review comment and recording review history\n"
       "      --repo             review the whole repository rather than just the current change; "
       "uncommitted work "
       "stays in focus, and this wins over --base\n"
       "      --scope string     review scope when explicitly set: architecture, security, performance, "
       "onboarding, "
       "docs, dependencies, testing, maintainability (default \"architecture\")\n"
       "      --verbose          include repo facts, docs, and changed files\n"},
  };
  for (const auto& c : cases) {
    auto got = run(c.args);
    ASSERT_TRUE(got.status) << got.status.error().message;
    EXPECT_EQ(got.out, c.want) << base::Join(c.args, " ");
  }
}

// Every command's help (and its subcommands') from a tree holding only the child its first
// argument names, as from the whole tree; anything else gets the whole tree.
TEST_F(PlainHelp, RunBuildsOnlyTheChildItNames) {
  auto full = NewRoot(Context{});
  std::vector<Args> pages;
  for (const auto& child : full->Children()) {
    for (const std::string& name : [&] {
           std::vector<std::string> names{child->Name()};
           names.insert(names.end(), child->aliases.begin(), child->aliases.end());
           return names;
         }()) {
      auto lean = NewRootFor(Context{}, {name, "--help"});
      ASSERT_EQ(lean->Children().size(), 1u) << name;
      const Command& only = *lean->Children().front();
      EXPECT_EQ(only.Name(), child->Name());
      EXPECT_EQ(only.aliases, child->aliases);
      EXPECT_EQ(only.hidden, child->hidden);
      EXPECT_EQ(only.group_id, child->group_id);
      EXPECT_TRUE(only.styled) << name;
      pages.push_back({name, "--help"});
      for (const auto& sub : child->Children()) pages.push_back({name, sub->Name(), "--help"});
    }
  }
  auto page = [](std::unique_ptr<Command> root, const Args& args) {
    std::ostringstream out, err;
    root->SetOut(&out);
    root->SetErr(&err);
    Status st = root->ExecuteArgs(args);
    return (st ? std::string() : st.error().message) + out.str() + err.str();
  };
  for (const auto& args : pages)
    EXPECT_EQ(page(NewRootFor(Context{}, args), args), page(NewRoot(Context{}), args))
        << base::Join(args, " ");
  for (const Args& args :
       {Args{}, Args{"-h"}, Args{"help", "init"}, Args{"nosuch"}, Args{"--json", "version"}})
    EXPECT_EQ(NewRootFor(Context{}, args)->Children().size(), full->Children().size())
        << base::Join(args, " ");
}

TEST_F(PlainHelp, UnknownHelpTopicIsAnError) {
  auto c = run({"help", "nosuch"});
  ASSERT_FALSE(c.status);
  EXPECT_EQ(c.status.error().message, "unknown help topic \"nosuch\"");
  EXPECT_EQ(c.out, "");
}

// A tree of its own for the grouping rules of the command list.
std::unique_ptr<Command> leaf(const std::string& use, const std::string& group = "") {
  auto c = std::make_unique<Command>();
  c->use = use;
  c->short_desc = use + " description";
  c->group_id = group;
  c->run = [](Command&, const Args&) -> Status { return {}; };
  return c;
}

TEST_F(PlainHelp, CommandSectionsGrouping) {
  {
    // No groups declared: one "Available Commands:" section; hidden and help-less commands are absent.
    Command root;
    root.use = "tool";
    root.AddCommand(leaf("zeta"));
    root.AddCommand(leaf("alpha"));
    auto hidden = leaf("secret");
    hidden->hidden = true;
    root.AddCommand(std::move(hidden));
    auto bare = std::make_unique<Command>();
    bare->use = "empty";  // neither runnable nor with subcommands
    root.AddCommand(std::move(bare));
    root.InitDefaultHelpCmd();
    EXPECT_EQ(commandSections(root),
              "Available Commands:\n"
              "  alpha      alpha description\n"
              "  help       Help screen\n"
              "  zeta       zeta description");
  }
  {
    // Declared groups in declaration order with their preferred order; the rest under "Other:".
    Command root;
    root.use = "tool";
    root.AddGroup({"setup", "Setup:"});
    root.AddGroup({"help", "Help:"});
    root.AddCommand(leaf("set", "setup"));
    root.AddCommand(leaf("auth", "setup"));
    root.AddCommand(leaf("init", "setup"));
    root.AddCommand(leaf("version", "help"));
    root.AddCommand(leaf("doctor", "help"));
    root.AddCommand(leaf("extra"));
    root.InitDefaultHelpCmd();
    EXPECT_EQ(commandSections(root),
              "Setup:\n"
              "  init       init description\n"
              "  auth       auth description\n"
              "  set        set description\n"
              "\n"
              "Help:\n"
              "  doctor     doctor description\n"
              "  version    version description\n"
              "  help       Help screen\n"
              "\n"
              "Other:\n"
              "  extra      extra description");
  }
  {
    // Without a "help" group the lone ungrouped help command gets the title "Help:".
    Command root;
    root.use = "tool";
    root.AddGroup({"work", "Work:"});
    root.AddCommand(leaf("review", "work"));
    root.InitDefaultHelpCmd();
    EXPECT_EQ(commandSections(root),
              "Work:\n  review     review description\n\nHelp:\n  help       Help screen");
  }
}

TEST_F(PlainHelp, SubcommandGroupsGetNoClosingSentence) {
  Command root;
  root.use = "vorn";
  root.help_func = rootHelpFunc;
  auto group = std::make_unique<Command>();
  group->use = "auth";
  group->short_desc = "Authenticate with vorn cloud";
  group->AddCommand(leaf("status"));
  auto token = leaf("token");
  token->hidden = true;
  group->AddCommand(std::move(token));
  root.AddCommand(std::move(group));
  installHelpStyling(root);
  std::ostringstream out;
  root.SetOut(&out);
  // A command that only groups subcommands shows its help when run bare.
  ASSERT_TRUE(root.ExecuteArgs({"auth"}));
  EXPECT_EQ(out.str(),
            "$ vorn auth -h\n\n"
            "Authenticate with vorn cloud\n\n"
            "Usage:\n  vorn auth [command]\n\n"
            "Available Commands:\n"
            "  status     status description\n\n"
            "Flags:\n  -h, --help   help for auth\n\n\n");
}

TEST(Banner, SixRowsOfEqualWidth) {
  auto rows = base::Split(kRootBanner, "\n");
  ASSERT_EQ(rows.size(), 6u);
  const std::set<std::string> allowed = {" ", "█", "╔", "╗", "╚", "╝", "═", "║"};
  for (const auto& row : rows) {
    EXPECT_EQ(termstyle::DisplayWidth(row), termstyle::DisplayWidth(rows[0]));
    for (size_t i = 0; i < row.size();) {
      size_t n = static_cast<unsigned char>(row[i]) < 0x80 ? 1 : 3;
      EXPECT_TRUE(allowed.count(row.substr(i, n))) << row;
      i += n;
    }
  }
}

TEST(RootScreen, StatusLinesAndMaskedKey) {
  test::TempHome home;
  home.Set("NO_COLOR", "1");
  EXPECT_EQ(rootAuthStatusLine(), "● Not signed in  vorn auth login");
  EXPECT_EQ(rootInferenceStatusLine(),
            "● No model key (optional): `vorn set key` stores an OpenAI key for the code index's embeddings "
            "(`vorn index`); the review uses your AWS access");

  auto saved_sign_in = rootSignInSource;
  auto saved_key = rootInferenceKeySource;
  rootSignInSource = [] { return std::optional<RootSignIn>(RootSignIn{"  octocat \n"}); };
  rootInferenceKeySource = [] {
    return std::optional<RootInferenceKey>(RootInferenceKey{"anthropic", "sk-ant-0123456789"});
  };
  EXPECT_EQ(rootAuthStatusLine(), "● Signed in as octocat");
  EXPECT_EQ(rootInferenceStatusLine(), "● Using anthropic: sk-ant-...");
  rootSignInSource = [] { return std::optional<RootSignIn>(RootSignIn{"   "}); };
  EXPECT_EQ(rootAuthStatusLine(), "● Not signed in  vorn auth login");
  rootSignInSource = saved_sign_in;
  rootInferenceKeySource = saved_key;

  struct Case {
    std::string key, want;
  } cases[] = {
      {std::string(40, 'k'), "kkkkkkk..."},
      {"abcde", "abcd..."},
      {"  abcde  ", "abcd..."},
      {"a", "..."},
      {"", "..."},
      {"    ", "..."},
      {"ab", "a..."},
  };
  for (const auto& c : cases) EXPECT_EQ(maskedAPIKey(c.key), c.want) << "'" << c.key << "'";
}

TEST(HelpStyling, PaddingAndWidths) {
  EXPECT_EQ(padRight("ab", 5), "ab   ");
  EXPECT_EQ(padRight("日本", 5), "日本 ");
  EXPECT_EQ(padRight("toolong", 3), "toolong");
  Command c;
  c.use = "review";
  c.aliases = {"vornr"};
  EXPECT_EQ(commandDisplay(c), "review (vornr)");
}

TEST(HelpStyling, StyledRootKeepsLogoEscapesAndCommandColour) {
  test::TempHome home;
  home.Unset("NO_COLOR");
  home.Set("TERM", "xterm-256color");
  termstyle::SetProfile(termstyle::Profile::TrueColor);
  auto c = run({"version", "-h"});
  auto root = run({"-h"});
  termstyle::SetProfile(termstyle::Profile::Ascii);
  ASSERT_TRUE(c.status);
  // The invocation of a command's help is in the command colour; the root's in the value colour.
  EXPECT_TRUE(
      c.out.starts_with("\x1b[38;2;113;113;122m$\x1b[0m \x1b[38;2;99;102;241mvorn version -h\x1b[0m\n\n"))
      << c.out;
  EXPECT_EQ(termstyle::StripEscapes(c.out).substr(0, 18), "$ vorn version -h\n");

  EXPECT_NE(root.out.find("\x1b[1;36m██╗   ██╗ ██████╗"), std::string::npos);
  EXPECT_NE(root.out.find("\x1b[38;2;212;212;216mvorn help\x1b[0m"), std::string::npos);
  EXPECT_NE(
      root.out.find("  \x1b[1;36mdoctor    \x1b[0m \x1b[38;2;161;161;170mFix current vorn state\x1b[0m\n"),
      std::string::npos);
}

}  // namespace
}  // namespace vorn::cli
