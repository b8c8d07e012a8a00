/*
 * Checks the credential stores from the plain file up to the desktop keyring. The file store is
 * tested for item separation, file mode, damaged content and several processes writing at once.
 * The fallback store reads a second store only when the chosen one lacks the item, and writes only
 * to the chosen one. The last tests go through the process-wide choice of store, driven by
 * environment variables, and those that need a real Secret Service start a private one or skip.
 */
#include "platform/credstore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace vorn::platform {
namespace {

TEST(FileCredentialStore, KeepsItemsPerServiceAndAccountPrivately) {
  test::TempHome home;
  std::string path = home.VornHome() + "/credential-store.json";
  auto store = NewFileCredentialStore(path);

  // Reading before anything was stored gives the not-found error and must not create the file.
  auto missing = store->Get("vorn", "github.com:1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsCredentialNotFound(missing.error()));
  EXPECT_FALSE(base::files::Exists(path));

  ASSERT_TRUE(store->Set("vorn", "github.com:1", "one"));
  ASSERT_TRUE(store->Set("vorn", "github.com:2", "two"));
  ASSERT_TRUE(store->Set("other", "github.com:1", "three"));
  // Same service and account as the first item, so it replaces that one; the other two differ in
  // one part of the key and must stay as they are.
  ASSERT_TRUE(store->Set("vorn", "github.com:1", "one again"));
  EXPECT_EQ(*store->Get("vorn", "github.com:1"), "one again");
  EXPECT_EQ(*store->Get("vorn", "github.com:2"), "two");
  EXPECT_EQ(*store->Get("other", "github.com:1"), "three");
  EXPECT_TRUE(IsCredentialNotFound(store->Get("other", "github.com:2").error()));

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The mode is put back on every write.
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(store->Set("vorn", "x", "y"));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileCredentialStore, CorruptFileIsAnErrorNotAMissingItem) {
  test::TempHome home;
  std::string path = home.VornHome() + "/credential-store.json";
  ASSERT_TRUE(base::files::WriteAtomic(path, "{not json", 0600));
  auto store = NewFileCredentialStore(path);
  // A damaged file must not look like a missing item, or a caller could take the user for logged
  // out.
  auto got = store->Get("vorn", "a");
  ASSERT_FALSE(got);
  EXPECT_FALSE(IsCredentialNotFound(got.error()));
  // Writing is refused too, since a fresh file would destroy whatever could still be recovered;
  // the content stays as it was, byte for byte.
  EXPECT_FALSE(store->Set("vorn", "a", "b"));
  EXPECT_EQ(*base::files::ReadFile(path), "{not json");
}

TEST(FileCredentialStore, ProcessesStoringAtOnceKeepEveryAccount) {
  test::TempHome home;
  const std::string path = home.VornHome() + "/credential-store.json";
  // Four processes with ten accounts each make 40 separate items. If two writers read the same old
  // file, the later one would drop the other's item, and the count of missing ones would rise
  // above zero.
  constexpr int kProcesses = 4, kWrites = 10;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; p++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens its own store, so the file is all they share and any coordination has to
      // work across processes.
      auto store = NewFileCredentialStore(path);
      for (int i = 0; i < kWrites; i++)
        if (!store->Set("vorn", "acct-" + std::to_string(p) + "-" + std::to_string(i), "s")) _exit(1);
      // _exit skips destructors and the test framework's shutdown, so a child can't clean up the
      // temporary home its siblings are using.
      _exit(0);
    }
    children.push_back(pid);
  }
  // Every child is reaped before the file is read, so the check sees the final state.
  for (pid_t pid : children) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto store = NewFileCredentialStore(path);
  int missing = 0;
  for (int p = 0; p < kProcesses; p++)
    for (int i = 0; i < kWrites; i++)
      if (!store->Get("vorn", "acct-" + std::to_string(p) + "-" + std::to_string(i))) missing++;
  EXPECT_EQ(missing, 0);
}

TEST(FallbackCredentialStore, ReadsTheOtherStoreOnlyForWhatTheChosenLacks) {
  test::TempHome home;
  const std::string chosen_path = home.Root() + "/chosen.json", other_path = home.Root() + "/other.json";
  // "both" is in the two stores with different values, which shows whose copy is returned; "other
  // only" can come just from the second store.
  ASSERT_TRUE(NewFileCredentialStore(chosen_path)->Set("vorn", "both", "from chosen"));
  ASSERT_TRUE(NewFileCredentialStore(other_path)->Set("vorn", "both", "from other"));
  ASSERT_TRUE(NewFileCredentialStore(other_path)->Set("vorn", "other only", "saved over ssh"));
  auto store =
      NewFallbackCredentialStore(NewFileCredentialStore(chosen_path), NewFileCredentialStore(other_path));

  EXPECT_EQ(*store->Get("vorn", "both"), "from chosen");
  EXPECT_EQ(*store->Get("vorn", "other only"), "saved over ssh");
  auto none = store->Get("vorn", "nowhere");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsCredentialNotFound(none.error()));

  // Writes stay in the chosen store.
  const std::string other_before = *base::files::ReadFile(other_path);
  ASSERT_TRUE(store->Set("vorn", "other only", "new"));
  EXPECT_EQ(*base::files::ReadFile(other_path), other_before);
  EXPECT_EQ(*NewFileCredentialStore(chosen_path)->Get("vorn", "other only"), "new");

  // A broken other store adds nothing and hides nothing.
  ASSERT_TRUE(base::files::WriteAtomic(other_path, "{broken", 0600));
  // The second store now fails to parse, but the answer remains not-found, as if that store were
  // empty.
  none = store->Get("vorn", "nowhere");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsCredentialNotFound(none.error()));
  // A failure of the chosen store is its own answer.
  ASSERT_TRUE(base::files::WriteAtomic(chosen_path, "{broken", 0600));
  // This second store does hold the item. Getting an error anyway shows that a failure of the
  // chosen store is not covered up by the fallback.
  ASSERT_TRUE(NewFileCredentialStore(other_path + ".2")->Set("vorn", "a", "b"));
  auto broken = NewFallbackCredentialStore(NewFileCredentialStore(chosen_path),
                                           NewFileCredentialStore(other_path + ".2"))
                    ->Get("vorn", "a");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(IsCredentialNotFound(broken.error()));
}

TEST(CredentialStoreChoice, WithoutSessionBusTheFileInTheVornHomeIsUsed) {
  test::TempHome home;
  // The rest of the test depends on no bus being reachable, so that is established first.
  EXPECT_FALSE(SecretServiceAnswers());
  auto store = OpenCredentialStore();
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->Name(), "file");
  ASSERT_TRUE(SetCredential("vorn", "acct", "secret"));
  EXPECT_TRUE(base::files::Exists(home.VornHome() + "/credential-store.json"));
  EXPECT_EQ(*GetCredential("vorn", "acct"), "secret");

  // Forcing the Secret Service without a bus fails rather than starting one.
  home.Set("VORN_CREDENTIAL_STORE", "secret-service");
  auto forced = GetCredential("vorn", "acct");
  ASSERT_FALSE(forced);
  // The error must differ from not-found, because the store could not be asked at all.
  EXPECT_FALSE(IsCredentialNotFound(forced.error()));
}

// A private session bus with gnome-keyring's Secret Service, unlocked with a throwaway password.
class KeyringSession {
 public:
  // A constructor can't skip a test, so each problem is noted in skip_reason_ and ends the setup.
  // Tests must look at SkipReason before using the session.
  explicit KeyringSession(test::TempHome& home) {
    for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"}) {
      if (!LookPath(tool)) {
        skip_reason_ = std::string(tool) + " is not installed";
        return;
      }
    }
    RunOptions opts;
    opts.timeout = std::chrono::seconds(10);
    // With --fork the daemon goes to the background and Run can return. Both values are printed to
    // standard output, the address on the first line and the process id on the second.
    auto bus = Run({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}, opts);
    if (!bus || !bus->ok()) {
      skip_reason_ = "dbus-daemon did not start";
      return;
    }
    auto lines = base::SplitLines(bus->out);
    if (lines.size() < 2) {
      skip_reason_ = "dbus-daemon printed no address";
      return;
    }
    address_ = base::TrimSpace(lines[0]);
    // Zero stands for no known process, and the destructor leaves it alone: kill with pid 0 would
    // signal the test's own process group.
    bus_pid_ = static_cast<pid_t>(base::ParseInt(base::TrimSpace(lines[1])).value_or(0));
    // Set before the keyring daemon starts, so that it and the later lookups join the private bus
    // and not the user's own.
    home.Set("DBUS_SESSION_BUS_ADDRESS", address_);
    // The daemon reads the unlocking password from standard input.
    opts.stdin_data = "throwaway";
    auto keyring = Run({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, opts);
    if (!keyring || !keyring->ok()) {
      skip_reason_ = "gnome-keyring-daemon did not start";
      return;
    }
    // The service may take a moment to register on the bus; this waits up to 50 times 100 ms,
    // about 5 s.
    for (int i = 0; i < 50 && !SecretServiceAnswers(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!SecretServiceAnswers()) skip_reason_ = "the Secret Service did not answer";
  }
  ~KeyringSession() {
    // The keyring daemon leaves when its bus goes away.
    if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);
  }
  const std::string& SkipReason() const { return skip_reason_; }

  // secret-tool's view of the item, or nullopt when it finds none.
  std::optional<std::string> Lookup(const std::string& service, const std::string& account) const {
    RunOptions opts;
    opts.timeout = std::chrono::seconds(10);
    // The item is found by its "service" and "account" attributes, so the store has to save items
    // under those same attribute names.
    auto r = Run({"secret-tool", "lookup", "service", service, "account", account}, opts);
    if (!r || !r->ok()) return std::nullopt;
    return r->out;
  }

 private:
  // Empty means the session is ready for use.
  std::string skip_reason_;
  std::string address_;
  pid_t bus_pid_ = 0;
};

TEST(SecretServiceCredentialStore, ItemsAreSharedWithTheDesktopKeyring) {
  test::TempHome home;
  KeyringSession session(home);
  if (!session.SkipReason().empty()) GTEST_SKIP() << session.SkipReason();

  auto chosen = OpenCredentialStore();
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)->Name(), "secret-service");

  auto missing = GetCredential("vorn", "github.com:77");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsCredentialNotFound(missing.error())) << missing.error().text();

  ASSERT_TRUE(SetCredential("vorn", "github.com:77", R"({"access_token":"gho_first"})"));
  // Storing again under the same key must replace the item, not add a second one beside it.
  ASSERT_TRUE(SetCredential("vorn", "github.com:77", R"({"access_token":"gho_second"})"));
  EXPECT_EQ(*GetCredential("vorn", "github.com:77"), R"({"access_token":"gho_second"})");
  // A separate program reads the item, which proves it is really in the keyring and readable by
  // other desktop tools.
  EXPECT_EQ(session.Lookup("vorn", "github.com:77"), R"({"access_token":"gho_second"})");
  EXPECT_FALSE(session.Lookup("vorn", "github.com:78"));
  EXPECT_FALSE(base::files::Exists(home.VornHome() + "/credential-store.json"));

  // Forcing the file keeps the keyring out of it.
  home.Set("VORN_CREDENTIAL_STORE", "file");
  // The item is still in the keyring, so not-found shows that a forced file store does not look
  // there.
  EXPECT_TRUE(IsCredentialNotFound(GetCredential("vorn", "github.com:77").error()));
}

TEST(SecretServiceCredentialStore, AnItemSavedInTheFileIsFoundAndWritesStayInTheKeyring) {
  test::TempHome home;
  KeyringSession session(home);
  if (!session.SkipReason().empty()) GTEST_SKIP() << session.SkipReason();
  // Saved over ssh, in cron or while the keyring was locked.
  const std::string file = home.VornHome() + "/credential-store.json";
  ASSERT_TRUE(NewFileCredentialStore(file)->Set("vorn", "github.com:5", "from the file"));
  // The keyring is the chosen store but lacks this item, so the read falls through to the file.
  EXPECT_EQ(*GetCredential("vorn", "github.com:5"), "from the file");

  ASSERT_TRUE(SetCredential("vorn", "github.com:5", "into the keyring"));
  EXPECT_EQ(session.Lookup("vorn", "github.com:5"), "into the keyring");
  // The older copy stays in the file untouched. It no longer shows, because the keyring is asked
  // first and now has the item.
  EXPECT_EQ(*NewFileCredentialStore(file)->Get("vorn", "github.com:5"), "from the file");
  EXPECT_EQ(*GetCredential("vorn", "github.com:5"), "into the keyring");
}

}  // namespace
}  // namespace vorn::platform
