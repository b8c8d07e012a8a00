// Build-time settings with their environment overrides, and the version record.
#include <gtest/gtest.h>

#include "buildconfig/config.h"
#include "support/temp_home.h"
#include "version/version.h"

namespace vorn {
namespace {

// Checks how settings read from the environment are cleaned up, and how the version record is
// built and turned into JSON. The settings test sets variables through a TempHome and reads them
// back through the accessors. The revision tests swap the global function version::readBuildInfo
// for a lambda, so that Current and BuildInfo work on chosen build data. That function is shared
// by the whole process, so the fixture restores it after each test.
TEST(BuildConfig, EnvironmentOverrides) {
  test::TempHome home;
  home.Set("VORN_POSTHOG_HOST", " https://ph.example.test// ");
  EXPECT_EQ(buildconfig::PostHogHostFromEnvOrEmbedded(), "https://ph.example.test");
  // Unlike the PostHog and Convex settings, this one loses only its blanks; the closing slash must
  // stay.
  home.Set("VORN_CLOUD_URL", "https://cloud.example.test/ ");
  EXPECT_EQ(buildconfig::CloudURLFromEnvOrEmbedded(), "https://cloud.example.test/");
  home.Set("CONVEX_SITE_URL", "https://site.example.test///");
  EXPECT_EQ(buildconfig::ConvexSiteURLFromEnv(), "https://site.example.test");
  home.Set("GITHUB_CLIENT_ID", "  Iv1.abc  ");
  EXPECT_EQ(buildconfig::GitHubClientIDOrEnv(), "Iv1.abc");
  // Blanks do not override the built-in value.
  EXPECT_EQ(buildconfig::envOrEmbedded("VORN_TEST_UNSET_SETTING", "  built-in "), "built-in");
  home.Set("VORN_TEST_BLANK_SETTING", "   ");
  EXPECT_EQ(buildconfig::envOrEmbedded("VORN_TEST_BLANK_SETTING", "built-in"), "built-in");
  EXPECT_EQ(buildconfig::envOrEmbedded("VORN_TEST_BLANK_SETTING", ""), "");
}

class VersionInfo : public ::testing::Test {
 protected:
  void TearDown() override { version::readBuildInfo = saved_; }
  // Initialised when the fixture is constructed, before the test body assigns its lambda, so it
  // holds the function that was in place earlier.
  std::function<std::optional<version::BuildInformation>()> saved_ = version::readBuildInfo;
};

TEST_F(VersionInfo, RevisionGivesCurrentAndAllKeys) {
  version::readBuildInfo = [] {
    version::BuildInformation bi;
    // The padding and capitals are deliberate: the revision is trimmed, then cut to its first
    // eight characters (01234567), and "TRUE" still counts as modified.
    bi.settings = {{"vcs", "git"}, {"vcs.revision", " 0123456789abcdef0123 "}, {"vcs.modified", "TRUE"}};
    bi.toolchain_version = " GNU 12.2.0 ";
    bi.main_module_path = "vorn";
    return std::optional(bi);
  };
  EXPECT_EQ(version::Current(), "01234567");
  auto info = version::BuildInfo();
  auto json = version::InfoJSON(info);
  ASSERT_TRUE(json);
  // The whole string is compared, so key order matters too. The release key is expected only if
  // this build has a release.
  EXPECT_EQ(*json, std::string("{\"version\":\"01234567\",") +
                       (info.release.empty() ? "" : "\"release_version\":\"" + info.release + "\",") +
                       "\"git_sha\":\"0123456789abcdef0123\",\"revision\":\"01234567\",\"modified\":true,"
                       "\"compiler_version\":\"GNU 12.2.0\",\"module_path\":\"vorn\"}");
}

TEST_F(VersionInfo, WithoutRevisionOnlyTheSetKeys) {
  version::readBuildInfo = [] {
    version::BuildInformation bi;
    // A key that merely starts with vcs.revision must not be taken for the revision, and a false
    // modified flag leaves its key out.
    bi.settings = {{"vcs.revision.extra", "abc"}, {"vcs.modified", "false"}};
    bi.main_module_path = "vorn";
    return std::optional(bi);
  };
  std::string release = version::Version;
  EXPECT_EQ(version::Current(), release);
  auto json = version::InfoJSON(version::BuildInfo());
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "{\"version\":\"" + release + "\"" +
                       (release.empty() ? "" : ",\"release_version\":\"" + release + "\"") +
                       ",\"module_path\":\"vorn\"}");

  // With no build information at all, the version still falls back to the release.
  version::readBuildInfo = [] { return std::optional<version::BuildInformation>(); };
  EXPECT_EQ(version::Current(), release);
  json = version::InfoJSON(version::BuildInfo());
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->starts_with("{\"version\":")) << *json;
  EXPECT_EQ(json->find("module_path"), std::string::npos);
}

TEST_F(VersionInfo, HtmlCharactersAreEscaped) {
  version::Info info;
  info.version = "1.0<beta>&x";
  auto json = version::InfoJSON(info);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "{\"version\":\"1.0\\u003cbeta\\u003e\\u0026x\"}");
}

}  // namespace
}  // namespace vorn
