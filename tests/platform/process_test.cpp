#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/processes.h"
#include "support/temp_home.h"

namespace vorn::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

RunResult MustRun(const std::vector<std::string>& argv, const RunOptions& opts = {}) {
  auto r = platform::Run(argv, opts);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : RunResult{};
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (std::filesystem::exists(path) && !ReadFile(path).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class ProcessTest : public ::testing::Test {
 protected:
  test::TempHome home;
};

TEST_F(ProcessTest, ExitStatusAndStreams) {
  struct Case {
    std::vector<std::string> argv;
    bool merge;
    int code;
    std::string out, err;
  } cases[] = {
      {{"true"}, false, 0, "", ""},
      {{"false"}, false, 1, "", ""},
      {{"sh", "-c", "exit 7"}, false, 7, "", ""},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, false, 3, "out\n", "err\n"},
      {{"sh", "-c", "echo a; echo b >&2; echo c"}, true, 0, "a\nb\nc\n", ""},
      // argv reaches the program as is: no shell splits or expands it
      {{"printf", "%s|", "a b", "$HOME", "*"}, false, 0, "a b|$HOME|*|", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    RunOptions opts;
    opts.merge_stderr = c.merge;
    auto r = MustRun(c.argv, opts);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.ok(), c.code == 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(ProcessTest, LargeStdinAndOutputDoNotDeadlock) {
  std::string in(1 << 20, '\0');
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<char>('a' + i % 26);
  RunOptions opts;
  opts.stdin_data = in;
  // cat echoes all of stdin while we still write; then a burst on stderr too.
  auto r = MustRun({"sh", "-c", "cat; head -c 300000 /dev/zero | tr '\\000' e >&2"}, opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), in.size());
  EXPECT_TRUE(r.out == in);
  EXPECT_EQ(r.err, std::string(300000, 'e'));
}

TEST_F(ProcessTest, StdinEdgeCases) {
  // No input: /dev/null, so a reader sees end of file at once.
  auto r = MustRun({"sh", "-c", "cat; readlink /proc/$$/fd/0"});
  EXPECT_EQ(r.out, "/dev/null\n");

  // A child that never reads a large input: we get its status, not a SIGPIPE of our own.
  RunOptions opts;
  opts.stdin_data = std::string(4 << 20, 'x');
  r = MustRun({"sh", "-c", "exit 4"}, opts);
  EXPECT_EQ(r.exit_code, 4);

  opts.stdin_data = "";
  r = MustRun({"cat"}, opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

// Started on one thread and read on another, with its own copy of the input; one dropped
// unread is killed and reaped, not left running or a zombie.
TEST_F(ProcessTest, StartedChildIsFinishedElsewhereOrReaped) {
  RunOptions opts;
  {
    std::string input(200000, 'i');  // more than a pipe holds: written while it is read
    opts.stdin_data = input;
  }
  auto started = Start({"sh", "-c", "cat; echo done >&2"}, opts);
  ASSERT_TRUE(started) << started.error().text();
  opts.stdin_data.reset();  // the child's input is its own
  Result<RunResult> r = Fail("not run");
  std::thread reader([&] { r = Finish(std::move(*started)); });
  reader.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, std::string(200000, 'i'));
  EXPECT_EQ(r->err, "done\n");

  const std::string pidFile = home.Tmp() + "/pid";
  std::stop_source stop;
  RunOptions lasting;
  lasting.stop = stop.get_token();
  {
    auto dropped = Start({"sh", "-c", "echo $$ > " + pidFile + "; exec sleep 30"}, lasting);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(WaitForFile(pidFile, 10s));
  }
  const pid_t pid = std::stoi(ReadFile(pidFile));
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);  // reaped already
  EXPECT_FALSE(ProcessAlive(pid));
}

TEST_F(ProcessTest, EnvironmentSetAndUnset) {
  home.Set("VORN_PT_KEEP", "kept");
  home.Set("VORN_PT_DROP", "dropped");
  home.Set("VORN_PT_REPLACE", "old");
  RunOptions opts;
  opts.env_unset = {"VORN_PT_DROP"};
  opts.env_set = {{"VORN_PT_REPLACE", "new"}, {"VORN_PT_ADD", "x"}, {"VORN_PT_ADD", "last"}};
  auto r = MustRun({"sh", "-c",
                    "echo \"${VORN_PT_KEEP-unset} ${VORN_PT_DROP-unset} $VORN_PT_REPLACE $VORN_PT_ADD\"; "
                    "env | grep -c '^VORN_PT_ADD='"},
                   opts);
  EXPECT_EQ(r.out, "kept unset new last\n1\n");
}

TEST_F(ProcessTest, GitCleanEnvDropsRepositoryScope) {
  for (const auto& name : GitScopedEnvVars()) home.Set(name, "/elsewhere");
  home.Set("GIT_AUTHOR_NAME", "Kept Author");
  const std::string script =
      "echo \"${GIT_DIR-none} ${GIT_WORK_TREE-none} ${GIT_INDEX_FILE-none} ${GIT_COMMON_DIR-none} "
      "${GIT_OBJECT_DIRECTORY-none} ${GIT_ALTERNATE_OBJECT_DIRECTORIES-none} ${GIT_NAMESPACE-none} "
      "$GIT_AUTHOR_NAME\"";

  auto inherited = MustRun({"sh", "-c", script});
  EXPECT_EQ(inherited.out,
            "/elsewhere /elsewhere /elsewhere /elsewhere /elsewhere /elsewhere /elsewhere Kept Author\n");

  RunOptions clean;
  clean.git_clean_env = true;
  auto r = MustRun({"sh", "-c", script}, clean);
  EXPECT_EQ(r.out, "none none none none none none none Kept Author\n");

  // A value the call sets itself survives the cleaning (the review's scratch index).
  clean.env_set = {{"GIT_INDEX_FILE", "/scratch/index"}};
  r = MustRun({"sh", "-c", script}, clean);
  EXPECT_EQ(r.out, "none none /scratch/index none none none none Kept Author\n");
}

TEST_F(ProcessTest, WorkingDirectory) {
  RunOptions opts;
  opts.cwd = home.Root();
  auto r = MustRun({"pwd"}, opts);
  EXPECT_EQ(r.out, home.Root() + "\n");

  opts.cwd = home.Root() + "/missing";
  auto bad = platform::Run({"pwd"}, opts);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "chdir " + opts.cwd + ": no such file or directory");
  EXPECT_FALSE(bad.error().Is(ErrorKind::kNotFound));
}

TEST_F(ProcessTest, ProgramThatCannotStart) {
  auto missing = platform::Run({"vorn-no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "exec: \"vorn-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));

  const std::string abs = home.Root() + "/nothing-here";
  auto missing_abs = platform::Run({abs});
  ASSERT_FALSE(missing_abs.has_value());
  EXPECT_EQ(missing_abs.error().text(), "fork/exec " + abs + ": no such file or directory");
  EXPECT_TRUE(missing_abs.error().Is(ErrorKind::kNotFound));

  const std::string plain = home.Root() + "/not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  auto denied = platform::Run({plain});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().text(), "fork/exec " + plain + ": permission denied");
  EXPECT_FALSE(denied.error().Is(ErrorKind::kNotFound));

  EXPECT_FALSE(platform::Run({}).has_value());
}

TEST_F(ProcessTest, TimeoutKillsTheWholeGroup) {
  RunOptions opts;
  opts.timeout = 300ms;
  // The background sleep keeps stdout open after its parent is gone.
  auto start = Clock::now();
  auto r = MustRun({"sh", "-c", "sleep 30 & echo $!; sleep 30"}, opts);
  auto took = Clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_LT(took, 1500ms);
  EXPECT_GE(took, 300ms);
  pid_t grandchild = std::atoi(r.out.c_str());
  ASSERT_GT(grandchild, 0) << r.out;
  EXPECT_TRUE(test::WaitProcessGone(grandchild, 2s));

  // A child that closed its streams is still bounded by the limit.
  start = Clock::now();
  r = MustRun({"sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, opts);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(Clock::now() - start, 1500ms);

  // Within the limit nothing changes.
  opts.timeout = 10s;
  r = MustRun({"sh", "-c", "echo hi; exit 2"}, opts);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "hi\n");
}

TEST_F(ProcessTest, StopTokenCancels) {
  std::stop_source source;
  RunOptions opts;
  opts.stop = source.get_token();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  auto start = Clock::now();
  auto r = platform::Run({"sleep", "30"}, opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsCancelled());
  EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST_F(ProcessTest, TerminatingSignalIsReported) {
  auto r = MustRun({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.ok());
}

TEST_F(ProcessTest, ChildSeesOnlyStandardStreams) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  auto r = MustRun({"sh", "-c", "ls /proc/$$/fd"});
  ::close(leaky);
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST_F(ProcessTest, IgnoredSigpipeIsNotInherited) {
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  // yes dies of SIGPIPE when head stops reading; with SIGPIPE ignored it would spin on EPIPE.
  RunOptions opts;
  opts.timeout = 5s;
  auto r = MustRun({"sh", "-c", "yes | head -n 1; echo \"$?\""}, opts);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "y\n0\n");
}

TEST_F(ProcessTest, InheritStdioWritesToOurStreams) {
  const std::string path = home.Root() + "/captured";
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  fflush(stdout);
  int saved = ::dup(1);
  ::dup2(file, 1);
  RunOptions opts;
  opts.inherit_stdio = true;
  auto r = platform::Run({"echo", "inherited"}, opts);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(file);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(ReadFile(path), "inherited\n");
}

TEST_F(ProcessTest, LookPath) {
  EXPECT_EQ(LookPath("sh").value_or("").front(), '/');
  EXPECT_FALSE(LookPath("vorn-no-such-program").has_value());
  EXPECT_FALSE(LookPath("").has_value());

  namespace fs = std::filesystem;
  const std::string a = home.Root() + "/a", b = home.Root() + "/b";
  fs::create_directories(a + "/tool");  // a directory of that name is skipped
  fs::create_directories(b);
  std::ofstream(a + "/plain") << "x";  // not executable
  std::ofstream(b + "/plain") << "x";
  std::ofstream(b + "/tool") << "#!/bin/sh\n";
  fs::permissions(b + "/tool", fs::perms::owner_all);
  fs::permissions(b + "/plain", fs::perms::owner_all);

  const std::string list = "relative::" + a + ":" + b + "/";
  EXPECT_EQ(LookPath("tool", list), b + "/tool");
  EXPECT_EQ(LookPath("plain", list), b + "/plain");
  EXPECT_EQ(LookPath(b + "/tool", ""), b + "/tool");  // a path is checked as is
  EXPECT_FALSE(LookPath(a + "/plain", list).has_value());
  EXPECT_FALSE(LookPath("tool", "relative:" + a).has_value());
}

TEST_F(ProcessTest, StartDetachedRunsInItsOwnSession) {
  const std::string out = home.Root() + "/detached";
  RunOptions opts;
  opts.cwd = home.Root();
  opts.env_set = {{"VORN_PT_DETACHED", "yes"}};
  auto st = StartDetached(
      {"sh", "-c",
       "sid=$(cut -d' ' -f6 /proc/$$/stat); fd0=$(readlink /proc/$$/fd/0); "
       "echo \"$$ $sid $fd0 $(pwd) $VORN_PT_DETACHED\" > detached.tmp && mv detached.tmp detached"},
      opts);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // The intermediate child is reaped and the program is not our child.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  ASSERT_TRUE(WaitForFile(out, 5s));
  std::istringstream line(ReadFile(out));
  std::string pid, sid, fd0, cwd, var;
  line >> pid >> sid >> fd0 >> cwd >> var;
  // A new session (led by the reaped intermediate child), away from ours.
  EXPECT_NE(sid, std::to_string(::getsid(0)));
  EXPECT_NE(pid, std::to_string(::getpid()));
  EXPECT_EQ(fd0, "/dev/null");
  EXPECT_EQ(cwd, home.Root());
  EXPECT_EQ(var, "yes");
}

TEST_F(ProcessTest, StartDetachedLeavesNoDescriptorBehind) {
  // A descriptor this process would leak without close-on-exec, and our own standard streams.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  RunOptions opts;
  opts.cwd = home.Root();
  auto st = StartDetached(
      {"sh", "-c",
       "s0=$(readlink /proc/$$/fd/0); s1=$(readlink /proc/$$/fd/1); s2=$(readlink /proc/$$/fd/2); "
       "fds=$(ls /proc/$$/fd | sort -n | tr '\\n' ' '); "
       "echo \"$s0 $s1 $s2 $fds\" > streams.tmp && mv streams.tmp streams"},
      opts);
  ::close(leaked);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  ASSERT_TRUE(WaitForFile(home.Root() + "/streams", 5s));
  // The three streams on /dev/null and nothing else but the pipe of the listing's own
  // command substitution.
  EXPECT_EQ(ReadFile(home.Root() + "/streams"), "/dev/null /dev/null /dev/null 0 1 2 3 \n");
}

TEST_F(ProcessTest, StartDetachedReportsStartFailures) {
  auto missing = StartDetached({"vorn-no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));

  const std::string plain = home.Root() + "/not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  auto denied = StartDetached({plain});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().text(), "fork/exec " + plain + ": permission denied");

  RunOptions opts;
  opts.cwd = home.Root() + "/missing";
  EXPECT_FALSE(StartDetached({"true"}, opts).has_value());
}

TEST_F(ProcessTest, ProcessAlive) {
  EXPECT_TRUE(ProcessAlive(::getpid()));
  EXPECT_TRUE(ProcessAlive(1));  // someone else's process: "not permitted" is still alive
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-1));

  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(ProcessAlive(pid));
}

}  // namespace
}  // namespace vorn::platform
