/*
 * Pins how environment variables become semantic indexing settings along two paths that share one
 * Config type. CodeIndexConfigFromEnv returns its settings directly and adjusts what it can,
 * capping the dimensions and accepting a second OpenAI key. ConfigFromEnv fills an output
 * argument, returns a status and validates only when the settings come out enabled. The tests set
 * variables through test::TempHome and then read them back, so a home has to be in scope before
 * the first Set.
 */
#include "semantic/config.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace vorn::semantic {
namespace {

TEST(CodeIndexConfig, DefaultsWithNothingSet) {
  test::TempHome home;
  Config c = CodeIndexConfigFromEnv();
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.OpenAIAPIKey, "");
  EXPECT_EQ(c.OpenAIBaseURL, kDefaultOpenAIBaseURL);
  EXPECT_EQ(c.OpenAIEmbeddingModel, "text-embedding-3-small");
  EXPECT_EQ(c.EmbeddingDimensions, 1536);
  EXPECT_EQ(c.TurboPufferBaseURL, kDefaultTurboPufferBaseURL);
  EXPECT_EQ(c.TurboPufferNamespace, "");
  EXPECT_EQ(c.BatchSize, 64);
  EXPECT_EQ(c.MaxChunkBytes, 12000);
}

// The wanted value follows from the model's known width. With text-embedding-3-small, 4096 is cut
// to 1536 and 64 is kept, while zero, negative or unparsable input on the default model ends at
// 1536. No cap applies to local-model, so 4096 and even 0 come through unchanged. A blank setting
// gives 1536 for text-embedding-3-large too, although that model accepts 3072.
TEST(CodeIndexConfig, DimensionsCappedByTheModelsWidth) {
  struct Case {
    const char* model;  // nullptr: unset
    const char* dims;
    int want;
  } cases[] = {
      {"text-embedding-3-small", "4096", 1536},
      {nullptr, "0", 1536},
      {"text-embedding-3-large", "3072", 3072},
      {"text-embedding-3-small", "64", 64},
      {nullptr, "abc", 1536},
      {nullptr, " -5 ", 1536},
      {"text-embedding-ada-002", "9999", 1536},
      {"local-model", "4096", 4096},
      {"local-model", "0", 0},
      {" text-embedding-3-large ", "", 1536},
  };
  for (const auto& c : cases) {
    // Each row needs its own home, because a nullptr model must mean unset and not the value left
    // by the row before.
    test::TempHome home;
    if (c.model) home.Set("VORN_OPENAI_EMBEDDING_MODEL", c.model);
    home.Set("VORN_EMBEDDING_DIMENSIONS", c.dims);
    EXPECT_EQ(CodeIndexConfigFromEnv().EmbeddingDimensions, c.want)
        << (c.model ? c.model : "-") << " " << c.dims;
  }
}

TEST(CodeIndexConfig, OnlyZeroSwitchesTheCodeIndexOffAndOnlyTruthyEnablesLegacy) {
  struct Case {
    const char* value;
    bool code;
    bool legacy;
  } cases[] = {
      {"0", false, false},  {" 0 ", false, false}, {"off", true, false}, {"false", true, false},
      {"yes", true, true},  {"Y", true, true},     {"on", true, true},   {"1", true, true},
      {"TRUE", true, true}, {"", true, false},
  };
  for (const auto& c : cases) {
    test::TempHome home;
    home.Set("VORN_SEMANTIC_INDEX", c.value);
    home.Set("OPENAI_API_KEY", "k");
    home.Set("TURBOPUFFER_API_KEY", "t");
    // A namespace alone switches the legacy settings on, so it is blanked to leave
    // VORN_SEMANTIC_INDEX as the only switch.
    home.Set("VORN_TPUF_NAMESPACE", "");
    EXPECT_EQ(CodeIndexConfigFromEnv().Enabled, c.code) << c.value;
    // With a blank namespace the enabled rows fail validation, yet Enabled is still filled in, so
    // the status is not looked at.
    Config legacy;
    (void)ConfigFromEnv(legacy);
    EXPECT_EQ(legacy.Enabled, c.legacy) << c.value;
  }
}

TEST(CodeIndexConfig, SecondKeyServesTheCodeIndexButNotTheLegacySettings) {
  test::TempHome home;
  // Two spaces count as no key, which lets VORN_OPENAI_API_KEY take over for the code index.
  home.Set("OPENAI_API_KEY", "  ");
  home.Set("VORN_OPENAI_API_KEY", " sk-second ");
  home.Set("TURBOPUFFER_API_KEY", " tp ");
  EXPECT_EQ(CodeIndexConfigFromEnv().OpenAIAPIKey, "sk-second");
  EXPECT_EQ(CodeIndexConfigFromEnv().TurboPufferAPIKey, "tp");
  home.Set("VORN_SEMANTIC_INDEX", "1");
  Config c;
  auto st = ConfigFromEnv(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "OPENAI_API_KEY is required when semantic indexing is enabled");
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.TurboPufferAPIKey, "tp");  // the settings come back with the error
}

TEST(LegacyConfig, DisabledGivesTheSettingsWithoutChecks) {
  test::TempHome home;
  // The -1 survives because the positive check is skipped while disabled and this path does not
  // fall back to the model's width.
  home.Set("VORN_EMBEDDING_DIMENSIONS", "-1");
  Config c;
  EXPECT_TRUE(ConfigFromEnv(c));
  EXPECT_FALSE(c.Enabled);
  EXPECT_EQ(c.EmbeddingDimensions, -1);
}

// Each row changes one variable of a setup that otherwise passes, so the message can come only
// from that variable. The base URL loses its trailing slash before it is parsed, which is why a
// lone slash is reported as an empty url.
TEST(LegacyConfig, ChecksInOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;  // "" for no error
  } cases[] = {
      {{{"OPENAI_API_KEY", ""}}, "OPENAI_API_KEY is required when semantic indexing is enabled"},
      {{{"TURBOPUFFER_API_KEY", ""}}, "TURBOPUFFER_API_KEY is required when semantic indexing is enabled"},
      {{{"VORN_EMBEDDING_DIMENSIONS", "0"}}, "VORN_EMBEDDING_DIMENSIONS must be positive"},
      // Not capped by the model table, unlike the code index.
      {{{"VORN_EMBEDDING_DIMENSIONS", "4096"}}, ""},
      {{{"VORN_SEMANTIC_BATCH_SIZE", "-3"}}, "VORN_SEMANTIC_BATCH_SIZE must be positive"},
      {{{"VORN_SEMANTIC_MAX_CHUNK_BYTES", "0"}}, "VORN_SEMANTIC_MAX_CHUNK_BYTES must be positive"},
      {{{"VORN_OPENAI_BASE_URL", "not a url"}},
       "VORN_OPENAI_BASE_URL is invalid: parse \"not a url\": invalid URI for request"},
      {{{"VORN_OPENAI_BASE_URL", "/"}}, "VORN_OPENAI_BASE_URL is invalid: parse \"\": empty url"},
      {{{"VORN_OPENAI_BASE_URL", "/proxy/openai/"}}, ""},
      {{{"VORN_TPUF_BASE_URL", "http://host:port"}},
       "VORN_TPUF_BASE_URL is invalid: parse \"http://host:port\": invalid port \":port\" after host"},
      {{{"VORN_TPUF_BASE_URL", "://x"}},
       "VORN_TPUF_BASE_URL is invalid: parse \"://x\": missing protocol scheme"},
      {{{"VORN_TPUF_NAMESPACE", ""}},
       "VORN_TPUF_NAMESPACE is required when VORN_SEMANTIC_INDEX is set; repository indexing resolves its "
       "own "
       "namespace via semantic.NamespaceForRepo"},
  };
  for (const auto& c : cases) {
    test::TempHome home;
    home.Set("VORN_SEMANTIC_INDEX", "1");
    home.Set("OPENAI_API_KEY", "k");
    home.Set("TURBOPUFFER_API_KEY", "t");
    home.Set("VORN_TPUF_NAMESPACE", "ns");
    home.Set("VORN_OPENAI_BASE_URL", "http://127.0.0.1:1/");
    // The row's values go in last so that they replace the working ones above.
    for (const auto& [k, v] : c.env) home.Set(k, v);
    Config cfg;
    auto st = ConfigFromEnv(cfg);
    EXPECT_EQ(st ? "" : st.error().message, c.want) << c.env[0].first << "=" << c.env[0].second;
  }
}

TEST(LegacyConfig, NamespaceAloneEnablesIt) {
  test::TempHome home;
  home.Set("VORN_TPUF_NAMESPACE", " team-ns ");
  home.Set("OPENAI_API_KEY", "k");
  home.Set("TURBOPUFFER_API_KEY", "t");
  Config c;
  ASSERT_TRUE(ConfigFromEnv(c));
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.TurboPufferNamespace, "team-ns");
}

// Values are trimmed before parsing, so " +7 " gives 7. A fraction, an empty value and
// 99999999999, which does not fit a 32-bit int, give the fallback 99.
TEST(EnvHelpers, IntegersAndFirstNonEmpty) {
  test::TempHome home;
  struct Case {
    const char* value;
    int want;
  } cases[] = {{"12", 12}, {" +7 ", 7}, {"-3", -3}, {"1.5", 99}, {"", 99}, {"99999999999", 99}};
  for (const auto& c : cases) {
    home.Set("VORN_TEST_INT", c.value);
    EXPECT_EQ(envIntOrDefault("VORN_TEST_INT", 99), c.want) << c.value;
  }
  EXPECT_EQ(firstNonEmptyString({" ", "", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmptyString({" ", ""}), "");
}

}  // namespace
}  // namespace vorn::semantic
