/*
 * Tests BuildGraph, which condenses evidence statuses, linked session ids and transcript records
 * into one provenance graph. The statuses decide the graph's status, and the session list is
 * consulted when there are none. Sessions and transcripts then become source entries, whose JSON
 * is compared as exact text, so field order and left-out fields are checked too.
 */
#include "reviewsource/reviewsource.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace vorn::reviewsource {
namespace {

using Strings = std::vector<std::string>;

// The walk starts from "explicit". An empty status lowers it to "unknown", "repo_local" overrides
// that in either order, and "absent" ends the walk: explicit, absent, repo_local gives "absent".
TEST(BuildGraph, ProvenanceStatus) {
  struct Case {
    const char* name;
    Strings statuses, sessions;
    const char* want;
  } cases[] = {
      {"no evidence, no links", {}, {}, "absent"},
      {"no evidence, an empty link counts", {}, {""}, "linked"},
      {"empty then repo_local", {"", "repo_local"}, {}, "repo_local"},
      {"repo_local then empty", {"repo_local", ""}, {}, "repo_local"},
      {"absent stops the walk", {"explicit", "absent", "repo_local"}, {"s"}, "absent"},
      {"all explicit", {"explicit", "explicit"}, {}, "explicit"},
      {"other values change nothing", {"weird"}, {}, "explicit"},
      {"one empty", {""}, {"s"}, "unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildGraph(c.statuses, c.sessions, {}).ProvenanceStatus, c.want) << c.name;
}

TEST(BuildGraph, SessionsAndTranscripts) {
  std::vector<TranscriptSource> transcripts = {
      {"s1", "r1", std::string("p1"), "anthropic", std::string("m"), 10, "stale", ""},
      {"s1", "", std::nullopt, "", std::nullopt, 11, "", ""},  // no request id: dropped
      {"", "r2", std::nullopt, "", std::nullopt, 12, "", ""},  // no session id: dropped
      {"s2", "r3", std::nullopt, "", std::nullopt, 13, "", "session_contexts"},
  };
  // The empty session id counts towards LinkedSessionCount, hence 2, but yields no source entry,
  // hence 1.
  Graph g = BuildGraph({}, {"", "s1"}, transcripts);
  EXPECT_EQ(g.ProvenanceStatus, "linked");
  EXPECT_EQ(g.LinkedSessionCount, 2);
  ASSERT_EQ(g.ProvenanceSources.size(), 1u);
  EXPECT_EQ(base::json::Encode(ToJSON(g.ProvenanceSources[0])).value(),
            R"({"session_id":"s1","status":"linked","source":"change_sessions"})");
  ASSERT_EQ(g.TranscriptSources.size(), 2u);
  // The input status "stale" is replaced by "linked", and the empty source becomes
  // "change_sessions". A source that is given, as in the next entry, is kept, while its empty
  // provider and unset ids are left out.
  EXPECT_EQ(base::json::Encode(ToJSON(g.TranscriptSources[0])).value(),
            R"({"session_id":"s1","request_id":"r1","response_id":"p1","provider":"anthropic","model":"m",)"
            R"("created_at":10,"status":"linked","source":"change_sessions"})");
  EXPECT_EQ(
      base::json::Encode(ToJSON(g.TranscriptSources[1])).value(),
      R"({"session_id":"s2","request_id":"r3","created_at":13,"status":"linked","source":"session_contexts"})");

  Graph none = BuildGraph({}, {}, {});
  EXPECT_EQ(none.ProvenanceStatus, "absent");
  EXPECT_EQ(none.LinkedSessionCount, 0);
  EXPECT_TRUE(none.ProvenanceSources.empty());
  EXPECT_TRUE(none.TranscriptSources.empty());
}

}  // namespace
}  // namespace vorn::reviewsource
