// The inference key store: the file's form and mode, loading, resolution order and export.
#include "inference/inference.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/strings.h"
#include "support/temp_home.h"

namespace vorn {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  ASSERT_TRUE(base::files::MkdirAll(base::path::Dir(path)));
  ASSERT_TRUE(base::files::WriteAtomic(path, text, mode));
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(Inference, NormalizeAndDisplay) {
  struct Case {
    std::string in, canonical, display;
  } cases[] = {
      {"anthropic", "anthropic", "Anthropic"},
      {" Claude ", "anthropic", "Anthropic"},
      {"OpenAI", "openai", "OpenAI"},
      {"OPENAI\n", "openai", "OpenAI"},
  };
  for (const auto& c : cases) {
    auto p = inference::NormalizeProvider(c.in);
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(*p, c.canonical);
    EXPECT_EQ(inference::ProviderDisplay(c.in), c.display);
  }
  for (std::string bad : {"", "gemini", "open ai"}) {
    auto p = inference::NormalizeProvider(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().message, "provider must be anthropic or openai");
  }
  EXPECT_EQ(inference::ProviderDisplay("  gemini "), "gemini");
}

TEST(Inference, SaveWritesTheWholeFileWithMode0600) {
  test::TempHome home;
  auto path = inference::Path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, home.VornHome() + "/inference.json");
  // An existing file with looser permissions and other content is replaced entirely.
  writeFile(*path, "{\"provider\":\"openai\",\"api_key\":\"old\",\"extra\":1}\n", 0644);
  ASSERT_TRUE(inference::Save({"Claude", "  sk-ant-abc  ", "ignored"}));
  EXPECT_EQ(readAll(*path), "{\n  \"provider\": \"anthropic\",\n  \"api_key\": \"sk-ant-abc\"\n}\n");
  struct stat st;
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(home.VornHome().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(Inference, SaveCreatesTheHomeDirectory) {
  test::TempHome home;
  home.Set("VORN_HOME", home.Root() + "/nested/vh");
  ASSERT_TRUE(inference::Save({"openai", "k", {}}));
  struct stat st;
  ASSERT_EQ(stat((home.Root() + "/nested/vh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Inference, SaveRefusesBadInputWithoutWriting) {
  test::TempHome home;
  auto r1 = inference::Save({"gemini", "k", {}});
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message, "provider must be anthropic or openai");
  auto r2 = inference::Save({"openai", " \t ", {}});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, "api key is required");
  EXPECT_FALSE(base::files::Exists(home.VornHome() + "/inference.json"));
}

TEST(Inference, LoadStoredCases) {
  test::TempHome home;
  const std::string path = home.VornHome() + "/inference.json";
  {
    auto r = inference::LoadStored();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << "missing file: nothing found";
  }
  struct Case {
    std::string content;
    bool found;
    std::string error_prefix;  // non-empty: an error starting with this
  } cases[] = {
      {"{\"provider\":\" OpenAI \",\"api_key\":\" sk-1 \"}", true, ""},
      {"{\"provider\":\"openai\",\"api_key\":\"  \"}", false, ""},
      {"{\"provider\":\"openai\"}", false, ""},
      {"{\"provider\":\"gemini\",\"api_key\":\"k\"}", false, "provider must be anthropic or openai"},
      {"{\"api_key\":\"k\"}", false, "provider must be anthropic or openai"},
      {"{not json", false, "parse inference.json: "},
      {"{\"provider\":1,\"api_key\":\"k\"}", false, "parse inference.json: "},
  };
  for (const auto& c : cases) {
    writeFile(path, c.content);
    auto r = inference::LoadStored();
    if (!c.error_prefix.empty()) {
      ASSERT_FALSE(r) << c.content;
      EXPECT_TRUE(r.error().message.starts_with(c.error_prefix)) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << c.content << ": " << r.error().message;
    ASSERT_EQ(r->has_value(), c.found) << c.content;
    if (c.found) {
      EXPECT_EQ((*r)->Provider, "openai");
      EXPECT_EQ((*r)->APIKey, "sk-1");
      EXPECT_EQ((*r)->Source, "inference.json");
    }
  }
}

TEST(Inference, ResolveOrder) {
  test::TempHome home;
  const std::string path = home.VornHome() + "/inference.json";
  struct Case {
    std::string name;
    std::optional<std::string> file, anthropic, openai;
    std::optional<std::string> provider, key, source;  // nullopt provider: nothing resolves
  } cases[] = {
      {"nothing", {}, {}, {}, {}, {}, {}},
      {"blank variables", {}, " ", "\t", {}, {}, {}},
      {"stored wins over both variables", "{\"provider\":\"openai\",\"api_key\":\"stored\"}", "a", "o",
       "openai", "stored", "inference.json"},
      {"anthropic variable before openai", {}, " a-key ", "o-key", "anthropic", "a-key", "ANTHROPIC_API_KEY"},
      {"openai variable alone", {}, {}, "o-key", "openai", "o-key", "OPENAI_API_KEY"},
      {"damaged file falls back",
       "{\"provider\":\"gemini\",\"api_key\":\"k\"}",
       {},
       "o-key",
       "openai",
       "o-key",
       "OPENAI_API_KEY"},
      {"unparsable file falls back", "[", "a-key", {}, "anthropic", "a-key", "ANTHROPIC_API_KEY"},
      {"stored empty key falls back",
       "{\"provider\":\"openai\",\"api_key\":\"\"}",
       "a-key",
       {},
       "anthropic",
       "a-key",
       "ANTHROPIC_API_KEY"},
  };
  for (const auto& c : cases) {
    (void)base::files::Remove(path);
    if (c.file) writeFile(path, *c.file);
    c.anthropic ? home.Set("ANTHROPIC_API_KEY", *c.anthropic) : home.Unset("ANTHROPIC_API_KEY");
    c.openai ? home.Set("OPENAI_API_KEY", *c.openai) : home.Unset("OPENAI_API_KEY");
    auto r = inference::Resolve();
    ASSERT_EQ(r.has_value(), c.provider.has_value()) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->Provider, *c.provider) << c.name;
    EXPECT_EQ(r->APIKey, *c.key) << c.name;
    EXPECT_EQ(r->Source, *c.source) << c.name;
  }
}

TEST(Inference, ApplyToEnvironmentLeavesExactlyOneVariable) {
  test::TempHome home;
  const std::string path = home.VornHome() + "/inference.json";
  struct Case {
    std::string name;
    std::optional<std::string> file, anthropic, openai;
    std::optional<std::string> want_anthropic, want_openai;
  } cases[] = {
      {"stored anthropic removes openai",
       "{\"provider\":\"anthropic\",\"api_key\":\"s\"}",
       {},
       "user-o",
       "s",
       {}},
      {"stored openai replaces and removes",
       "{\"provider\":\"openai\",\"api_key\":\"s\"}",
       "user-a",
       "user-o",
       {},
       "s"},
      {"both variables: trimmed anthropic stays", {}, " a ", "o", "a", {}},
      {"nothing resolves: untouched", {}, " ", "", " ", ""},
  };
  for (const auto& c : cases) {
    (void)base::files::Remove(path);
    if (c.file) writeFile(path, *c.file);
    c.anthropic ? home.Set("ANTHROPIC_API_KEY", *c.anthropic) : home.Unset("ANTHROPIC_API_KEY");
    c.openai ? home.Set("OPENAI_API_KEY", *c.openai) : home.Unset("OPENAI_API_KEY");
    inference::ApplyToEnvironment();
    EXPECT_EQ(env("ANTHROPIC_API_KEY"), c.want_anthropic) << c.name;
    EXPECT_EQ(env("OPENAI_API_KEY"), c.want_openai) << c.name;
  }
}

}  // namespace
}  // namespace vorn
