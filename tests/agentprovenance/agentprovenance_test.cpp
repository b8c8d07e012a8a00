#include "agentprovenance/agentprovenance.h"

#include <gtest/gtest.h>

namespace vorn::agentprovenance {
namespace {

TEST(InferTool, Cases) {
  struct Case {
    const char* command;
    const char* source;
    const char* process;
    const char* want;
  } cases[] = {
      {"/usr/local/bin/codex exec", "", "node", "codex"},
      {"claude", "cursor", "", "cursor"},      // a cursor source beats the command's word
      {"claude", "  CURSOR\t", "", "cursor"},  // source trimmed and lower-cased
      {"node", "", "Cursor Helper", "cursor"},
      {"Claude --resume", "codex", "", "claude"},  // a tool word beats a plain source
      {"node", "", "claude-code", "claude"},
      {"claude codex", "", "", "claude"},  // claude is looked for before codex
      {"node", "", "CODEX", "codex"},
      {"node", "  Gemini  ", "python", "gemini"},  // only a source: trimmed, lower-cased
      {"", "", "", "unknown"},
      {"node", "   ", "bash", "unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(InferTool(c.command, c.source, c.process), c.want)
        << "command=" << c.command << " source=" << c.source << " process=" << c.process;
}

TEST(Resolve, TrimsProviderAndModelAndKeepsAbsence) {
  Source s;
  s.SessionID = " s1 ";
  s.Command = "codex";
  s.Provider = "  openai\n";
  s.ModelID = "\tgpt-5 ";
  s.CreatedAt = 42;
  Record r = Resolve(s);
  EXPECT_EQ(r.SessionID, " s1 ");
  EXPECT_EQ(r.AgentTool, "codex");
  EXPECT_EQ(r.Provider, "openai");
  EXPECT_EQ(r.ModelID, "gpt-5");
  EXPECT_FALSE(r.Source.has_value());
  EXPECT_FALSE(r.ProcessName.has_value());
  EXPECT_EQ(r.CreatedAt, 42);

  s.Command = "node";
  s.Source = " Cursor ";
  s.ProcessName = "";
  r = Resolve(s);
  EXPECT_EQ(r.AgentTool, "cursor");
  EXPECT_EQ(r.Source, std::optional<std::string>(" Cursor "));  // passed through untouched
  EXPECT_EQ(r.ProcessName, std::optional<std::string>(""));
}

}  // namespace
}  // namespace vorn::agentprovenance
