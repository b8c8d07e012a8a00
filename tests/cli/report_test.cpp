#include "cli/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "support/temp_home.h"

namespace vorn::cli {
namespace {

namespace fs = std::filesystem;

TEST(ReportRedaction, KeepsNamesAndSeparatorsAndMasksValues) {
  struct {
    std::string in, out;
  } cases[] = {
      {"call api_key=abc123, next=1", "call api_key=[REDACTED], next=1"},
      {"TOKEN: t0k, secret = s3", "TOKEN: [REDACTED], secret = [REDACTED]"},
      {"x-api-key: zz", "x-api-key: [REDACTED]"},
      {"fetch with ghp_abcDEF012_xyz done", "fetch with [REDACTED] done"},
      {"gho_a ghs_b ghu_c ghr_d", "[REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
      {"pat github_pat_11ABC_def0 end", "pat [REDACTED] end"},
      {"session vcs_live.tok-en_1 end", "session [REDACTED] end"},
      {"session vorncs_s3ss end", "session [REDACTED] end"},
      {R"({"Authorization": "Bearer abc", "n": 1})", R"({"Authorization": "[REDACTED]", "n": 1})"},
      {R"({"access_token":"t1","api-key":"k2","Password" : "p3"})",
       R"({"access_token":"[REDACTED]","api-key":"[REDACTED]","Password" : "[REDACTED]"})"},
      {R"(body "{\"secret\":\"s1\",\"ok\":true}")", R"(body "{\"secret\":\"[REDACTED]\",\"ok\":true}")"},
      {"nothing to hide here", "nothing to hide here"},
      // URLs lose their userinfo, whatever the scheme; a URL without any keeps its @ elsewhere.
      {"clone https://ada:hunter2@git.example.com/r.git failed",
       "clone https://git.example.com/r.git failed"},
      {"proxy HTTP://svc@proxy:8080 and ssh://git@host/x", "proxy HTTP://proxy:8080 and ssh://host/x"},
      {"see https://host/a@b and mail ada@example.com", "see https://host/a@b and mail ada@example.com"},
      // Cookie headers lose their whole value, the rest of the line; the next line stays.
      {"> Cookie: session=abc; theme=dark\n< Set-Cookie: id=7; Path=/; HttpOnly\nnext",
       "> Cookie: [REDACTED]\n< Set-Cookie: [REDACTED]\nnext"},
      {R"({"Cookie":"session=abc","n":1})", R"({"Cookie":"[REDACTED]","n":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactReportText(c.in), c.out) << c.in;
}

TEST(ReportRedaction, DocumentKeepsItsShapeAndLosesItsSecrets) {
  // Keys that look like secrets or like high-entropy text, numbers, flags, nulls and the
  // ledger's placeholders stay; only string values are redacted, each on its own.
  const auto doc = base::json::OJson::parse(R"({
    "ledger": [{"agent": "claude", "tokens": "2k", "files": "—"}, {"agent": "sync", "tokens": "—"}],
    "stats": {"approvedStacksWaitingForPublish": 3, "agents": null, "diskUsedBytes": 1234},
    "capture": {"uploadAuthError": "status 401: token=abc123", "ok": false,
                "uploadAPI": "https://ada:pw1@api.example.com"},
    "publish_uploads": {"last_error": "POST https://u:pw2@c.example/v1: Cookie: s=pw3"}
  })");
  const auto out = redactReportValues(doc);
  auto expected = doc;
  expected["capture"]["uploadAuthError"] = "status 401: token=[REDACTED]";
  expected["capture"]["uploadAPI"] = "https://api.example.com";
  expected["publish_uploads"]["last_error"] = "POST https://c.example/v1: Cookie: [REDACTED]";
  EXPECT_EQ(out, expected) << out.dump(2);  // member order included

  auto a = supportJSONAttachment("vorn-doctor.json", doc);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Path, "vorn-doctor.json");
  EXPECT_EQ(base::json::OJson::parse(a->Content), expected);
  EXPECT_TRUE(a->Content.starts_with("{\n  \"ledger\": [")) << a->Content;  // keys in their order
}

TEST(ReportRedaction, CredentialsLeaveNoTrace) {
  // Where the general redaction also applies, its marks take over (an authorization header
  // loses its name too); no credential survives and the texts around them stay.
  struct {
    std::string in, secret, kept;
  } cases[] = {
      {"Authorization: Bearer eyJhbGciOi.payload.sig next", "eyJhbGciOi", " next"},
      {"password:pw, more", ":pw", " more"},
      {"authorization=bearer s3cr3t-v4lue,rest", "s3cr3t", ",rest"},
      {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "dXNlcjpw", ""},
      {"key AKIAABCDEFGHIJKLMNOP used", "AKIAABCDEFGHIJKLMNOP", "used"},
      {"password=hunter22 later", "hunter22", "later"},
  };
  for (const auto& c : cases) {
    std::string out = redactReportText(c.in);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << c.in << " -> " << out;
    EXPECT_NE(out.find(c.kept), std::string::npos) << c.in << " -> " << out;
  }
}

TEST(ReportAttachment, StrippedTrimmedRedacted) {
  EXPECT_FALSE(supportAttachment("vorn-doctor.txt", "\x1b[1m \x1b[0m\n\t\x1b[38;2;1;2;3m  \x1b[0m"));
  auto a = supportAttachment("vorn-doctor.txt", "  \x1b[32mok\x1b[0m token=abc \n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Path, "vorn-doctor.txt");
  EXPECT_EQ(a->Content, "ok token=[REDACTED]");
}

class ReportLogsTest : public ::testing::Test {
 protected:
  std::string Logs() const { return home.VornHome() + "/logs"; }
  // A log file whose modification time is `age` seconds in the past.
  void Log(const std::string& name, const std::string& content, int age) {
    const std::string path = Logs() + "/" + name;
    ASSERT_TRUE(base::files::WriteAtomic(path, content, 0600));
    struct timeval tv[2];
    ::gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= age;
    tv[1] = tv[0];
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  }
  void SetUp() override { ASSERT_TRUE(base::files::MkdirAll(Logs())); }
  test::TempHome home;
};

TEST_F(ReportLogsTest, TailOfAFile) {
  Log("small.log", std::string(100, 's'), 0);
  auto small = tailFile(Logs() + "/small.log", reportLogByteLimit);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, std::string(100, 's'));
  Log("big.log", std::string(1000, 'a') + std::string(reportLogByteLimit, 'b'), 0);
  auto big = tailFile(Logs() + "/big.log", reportLogByteLimit);
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, std::string(reportLogByteLimit, 'b'));
  ASSERT_EQ(::mkfifo((Logs() + "/pipe.log").c_str(), 0600), 0);
  EXPECT_FALSE(tailFile(Logs() + "/pipe.log", 10));
  fs::create_symlink(Logs() + "/small.log", Logs() + "/link.log");
  EXPECT_FALSE(tailFile(Logs() + "/link.log", 10));
}

TEST_F(ReportLogsTest, FiveNewestRegularLogs) {
  for (int i = 1; i <= 7; i++)
    Log("vorn-" + std::to_string(i) + ".log", "log " + std::to_string(i) + "\n", 100 * i);
  Log("newest.txt", "not a log\n", 0);
  fs::create_directory(Logs() + "/dir.log");
  ASSERT_TRUE(base::files::WriteAtomic(home.Root() + "/private", "id_rsa contents\n", 0600));
  fs::create_symlink(home.Root() + "/private", Logs() + "/aaa.log");
  auto logs = recentVORNLogs();
  std::vector<std::string> names;
  for (const auto& l : logs) names.push_back(l.Path);
  EXPECT_EQ(names,
            (std::vector<std::string>{"vorn-1.log", "vorn-2.log", "vorn-3.log", "vorn-4.log", "vorn-5.log"}));
  EXPECT_EQ(logs[0].Content, "log 1\n");
}

TEST_F(ReportLogsTest, LongLogsAreCutAfterRedaction) {
  // A token that the start of the tail cuts through is still masked whole.
  const std::string token = "ghp_" + std::string(36, 'Q');
  Log("cut.log", std::string(5000, 'a') + " " + token + " " + std::string(reportLogByteLimit - 21, 'x'), 0);
  // Each mask is longer than its secret; what is sent stays in bounds.
  std::string growing;
  for (int i = 0; i < 4000; i++) growing += "pwd=abcd\n";
  Log("grow.log", growing, 10);
  auto logs = recentVORNLogs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Path, "cut.log");
  EXPECT_EQ(logs[0].Content.find("QQQQ"), std::string::npos);
  EXPECT_TRUE(logs[0].Content.ends_with("x"));
  EXPECT_EQ(logs[1].Content.size(), reportLogByteLimit);
  EXPECT_EQ(logs[1].Content.find("abcd"), std::string::npos);
  home.Set("VORN_HOME", home.Root() + "/missing");
  EXPECT_TRUE(recentVORNLogs().empty());
}

}  // namespace
}  // namespace vorn::cli
