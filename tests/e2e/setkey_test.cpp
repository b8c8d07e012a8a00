// `vorn set key`: flags, the numbered menu through piped input, the key typed on a terminal
// without echo, the stored file, and the root screen's key line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "support/run_vorn.h"
#include "support/temp_home.h"

namespace vorn {
namespace {

using test::RunVorn;
using test::RunVornOptions;

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

RunVornOptions plain(std::optional<std::string> input = std::nullopt) {
  RunVornOptions o;
  o.env = {{"NO_COLOR", "1"}};
  o.stdin_data = std::move(input);
  return o;
}

const std::string kMenu = "Inference provider\n  1  Anthropic\n  2  OpenAI\n\nChoose provider [1-2]: ";

TEST(SetKeyE2E, InputsTable) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    int status;
    std::string out;            // exact standard output
    std::string err;            // exact standard error
    std::string provider, key;  // stored on success
  } cases[] = {
      {"flags, claude means anthropic",
       {"--provider", "claude", "--key", "sk-ant-abcdefgh"},
       {},
       0,
       "Anthropic key saved\n",
       "",
       "anthropic",
       "sk-ant-abcdefgh"},
      {"flags, provider in any case, key trimmed",
       {"--provider", " OpenAI ", "--key", "  sk-o  "},
       {},
       0,
       "OpenAI key saved\n",
       "",
       "openai",
       "sk-o"},
      {"menu 1",
       {},
       "1\nsk-a\n",
       0,
       kMenu + "Paste Anthropic API key: Anthropic key saved\n",
       "",
       "anthropic",
       "sk-a"},
      {"menu 2, key without final newline",
       {},
       "2\nsk-last",
       0,
       kMenu + "Paste OpenAI API key: OpenAI key saved\n",
       "",
       "openai",
       "sk-last"},
      {"menu answered by name",
       {},
       " Claude \nk\n",
       0,
       kMenu + "Paste Anthropic API key: Anthropic key saved\n",
       "",
       "anthropic",
       "k"},
      {"menu 3 out of range", {}, "3\n", 1, kMenu, "selection 3 out of range\n", "", ""},
      {"menu 0 out of range", {}, "0\nk\n", 1, kMenu, "selection 0 out of range\n", "", ""},
      {"menu with no input", {}, std::nullopt, 1, kMenu, "provider is required\n", "", ""},
      {"menu blank answer", {}, "  \nk\n", 1, kMenu, "provider is required\n", "", ""},
      {"menu unknown name", {}, "gemini\n", 1, kMenu, "provider must be anthropic or openai\n", "", ""},
      {"unknown provider flag fails before the key prompt",
       {"--provider", "gemini"},
       "k\n",
       1,
       "",
       "provider must be anthropic or openai\n",
       "",
       ""},
      {"blank key flag is asked for",
       {"--provider", "openai", "--key", "   "},
       "sk-typed\n",
       0,
       "Paste OpenAI API key: OpenAI key saved\n",
       "",
       "openai",
       "sk-typed"},
      {"empty typed key",
       {"--provider", "openai"},
       " \n",
       1,
       "Paste OpenAI API key: ",
       "api key is required\n",
       "",
       ""},
      {"no key input at all",
       {"--provider", "anthropic"},
       std::nullopt,
       1,
       "Paste Anthropic API key: ",
       "api key is required\n",
       "",
       ""},
  };
  for (const auto& c : cases) {
    test::TempHome home;
    std::vector<std::string> args = {"set", "key"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunVorn(args, plain(c.input));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    const std::string path = home.VornHome() + "/inference.json";
    if (c.status != 0) {
      EXPECT_FALSE(std::ifstream(path).good()) << c.name << ": nothing is written on failure";
      continue;
    }
    auto j = base::json::ParseOrdered(readAll(path));
    ASSERT_TRUE(j) << c.name;
    EXPECT_EQ(j->dump(), base::json::OJson({{"provider", c.provider}, {"api_key", c.key}}).dump()) << c.name;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
  }
}

TEST(SetKeyE2E, ReplacesThePreviousKeyAndKeepsMode0600) {
  test::TempHome home;
  const std::string path = home.VornHome() + "/inference.json";
  ASSERT_EQ(RunVorn({"set", "key", "--provider", "openai", "--key", "first"}, plain()).status, 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto r = RunVorn({"set", "key", "--provider", "anthropic", "--key", "second"}, plain());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readAll(path), "{\n  \"provider\": \"anthropic\",\n  \"api_key\": \"second\"\n}\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SetKeyE2E, HelpTexts) {
  test::TempHome home;
  auto r = RunVorn({"set", "key", "-h"}, plain());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Set the API key vorn uses for local inference.\n\nThe key is stored in "
                       "~/.vorn/inference.json or $VORN_HOME/inference.json and replaces any previous "
                       "inference key.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("inference provider: anthropic or openai"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("API key to store; omit to paste interactively"), std::string::npos) << r.out;
  auto bare = RunVorn({"set"}, plain());
  EXPECT_EQ(bare.status, 0);
  EXPECT_NE(bare.out.find("key        Set the API key vorn uses for local inference"), std::string::npos)
      << bare.out;
}

TEST(SetKeyE2E, RootScreenShowsTheKeyInEffect) {
  struct Case {
    std::string name;
    std::vector<std::string> save;  // set key flags; empty: nothing stored
    std::vector<std::pair<std::string, std::string>> env;
    std::string line;
  } cases[] = {
      {"stored key",
       {"--provider", "claude", "--key", "sk-ant-abcdefgh"},
       {{"OPENAI_API_KEY", "sk-env"}},
       "● Using anthropic: sk-ant-...\n"},
      {"environment only", {}, {{"OPENAI_API_KEY", "abcde"}}, "● Using openai: abcd...\n"},
      {"nothing",
       {},
       {},
       "● No model key (optional): `vorn set key` stores an OpenAI key for the code index's embeddings "
       "(`vorn index`); the review uses your AWS access\n"},
  };
  for (const auto& c : cases) {
    test::TempHome home;
    if (!c.save.empty()) {
      std::vector<std::string> args = {"set", "key"};
      args.insert(args.end(), c.save.begin(), c.save.end());
      ASSERT_EQ(RunVorn(args, plain()).status, 0) << c.name;
    }
    auto o = plain();
    o.env.insert(o.env.end(), c.env.begin(), c.env.end());
    auto r = RunVorn({}, o);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_NE(r.out.find("\n" + c.line), std::string::npos) << c.name << "\n" << r.out;
  }
}

// Runs `vorn set key <args>` with a new pseudo-terminal as its standard streams, types `typed`
// once the key prompt shows (or sends `signal` to it instead), and returns everything the
// terminal displayed and whether the terminal echoes again afterwards.
struct TtyRun {
  int status = -1;
  std::string screen;
  bool echo_after = false;
};

TtyRun runOnTerminal(const std::vector<std::string>& args, const std::string& typed, int signal = 0) {
  TtyRun result;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return result;
  }
  std::string slave = ::ptsname(master);
  // Held open here too, so the terminal's mode can be read after the child is gone.
  int watch = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
  std::vector<std::string> argv = {test::VornBinary(), "set", "key"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int fd = ::open(slave.c_str(), O_RDWR);  // the child's controlling terminal
    if (fd < 0) ::_exit(126);
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("NO_COLOR", "1", 1);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  bool sent = false;
  int st = 0;
  bool exited = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd p{master, POLLIN, 0};
    bool readable = ::poll(&p, 1, exited ? 0 : 50) > 0;
    if (readable) {
      char buf[512];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      result.screen.append(buf, static_cast<size_t>(n));
    } else if (exited) {
      break;  // gone, and all it wrote is read
    }
    if (!exited && ::waitpid(pid, &st, WNOHANG) == pid) exited = true;
    if (!exited && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      ADD_FAILURE() << "timed out; screen so far:\n" << result.screen;
      break;
    }
    if (!sent && result.screen.find("API key: ") != std::string::npos) {
      // Give the child time to switch echo off before typing, as a person would.
      ::usleep(200 * 1000);
      if (signal != 0)
        ::kill(pid, signal);
      else
        (void)!::write(master, typed.data(), typed.size());
      sent = true;
    }
  }
  struct termios mode {};
  result.echo_after = ::tcgetattr(watch, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
  ::close(watch);
  ::close(master);
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return result;
}

TEST(SetKeyE2E, KeyTypedOnATerminalIsNotEchoed) {
  test::TempHome home;
  auto r = runOnTerminal({"--provider", "openai"}, "sk-secret-typed\n");
  EXPECT_EQ(r.status, 0) << r.screen;
  EXPECT_EQ(r.screen.find("sk-secret-typed"), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find("Paste OpenAI API key: \r\nOpenAI key saved"), std::string::npos) << r.screen;
  EXPECT_NE(readAll(home.VornHome() + "/inference.json").find("\"api_key\": \"sk-secret-typed\""),
            std::string::npos);
  EXPECT_TRUE(r.echo_after);
}

TEST(SetKeyE2E, InterruptedKeyPromptGivesTheTerminalItsEchoBack) {
  test::TempHome home;
  struct Case {
    const char* name;
    std::string typed;
    int signal;
    int status;
  } cases[] = {
      {"Ctrl-C", "\x03", 0, 128 + SIGINT},
      {"SIGTERM", "", SIGTERM, 128 + SIGTERM},
      {"SIGHUP", "", SIGHUP, 128 + SIGHUP},
      {"end of input", "\x04", 0, 1},
  };
  for (const auto& c : cases) {
    auto r = runOnTerminal({"--provider", "anthropic"}, c.typed, c.signal);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.screen;
    EXPECT_NE(r.screen.find("Paste Anthropic API key: "), std::string::npos) << c.name << "\n" << r.screen;
    EXPECT_TRUE(r.echo_after) << c.name;
  }
  EXPECT_FALSE(std::ifstream(home.VornHome() + "/inference.json").good());
}

}  // namespace
}  // namespace vorn
