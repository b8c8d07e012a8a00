// The Claude Code settings merge: golden output, idempotence, quoting through a real shell,
// and the files it refuses to touch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "capture/claudehooks/claudehooks.h"
#include "capture/claudehooks/rawjson.h"
#include "hooks/hooks.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace vorn::capture::claudehooks {
namespace {

namespace fs = std::filesystem;

using test::ReadAll;
using test::WriteFile;

// The mask keeps the permission bits along with setuid, setgid and sticky, and drops the file
// type. If stat fails, the zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// SetUp creates just the repository folder; making .claude is left to MergeSettings, so that its
// mode can be checked.
class SettingsTest : public ::testing::Test {
 protected:
  test::TempHome home;
  std::string root = home.Root() + "/repo";
  std::string settings = root + "/.claude/settings.json";
  void SetUp() override { fs::create_directories(root); }
};

constexpr const char* kUserSettings = R"J({
    "permissions": {"allow": ["Bash(npm test:*)", "Read(<src>/**)"],   "deny": [ ]},
  "model":"a<b>&c",
    "hooks": {
      "PreToolUse": [ {"matcher": "Bash", "hooks": [ {"type": "command", "command": "lint && true", "timeout": 1.0} ]} ],
      "Stop": [ {"hooks": [ {"type": "command", "command": "notify", "timeout": 1e3} ]} ]
    },
  "env": { "RATIO": 1.0, "LIMIT": 1e3, "TINY": -2.50E-7, "PATHS": "C:\/x \u00e9", "EMPTY": {} }
}
)J";

constexpr const char* kMerged = R"J({
  "env": {
    "RATIO": 1.0,
    "LIMIT": 1e3,
    "TINY": -2.50E-7,
    "PATHS": "C:\/x \u00e9",
    "EMPTY": {}
  },
  "hooks": {
    "PreToolUse": [
      {
        "matcher": "Bash",
        "hooks": [
          {
            "type": "command",
            "command": "lint \u0026\u0026 true",
            "timeout": 1.0
          }
        ]
      }
    ],
    "SessionEnd": [
      {
        "hooks": [
          {
            "async": true,
            "command": "/opt/vorn/bin/vorn capture transcript",
            "type": "command"
          }
        ]
      }
    ],
    "Stop": [
      {
        "hooks": [
          {
            "command": "notify",
            "timeout": 1000,
            "type": "command"
          }
        ]
      },
      {
        "hooks": [
          {
            "async": true,
            "command": "/opt/vorn/bin/vorn capture transcript",
            "type": "command"
          }
        ]
      }
    ]
  },
  "model": "a\u003cb\u003e\u0026c",
  "permissions": {
    "allow": [
      "Bash(npm test:*)",
      "Read(\u003csrc\u003e/**)"
    ],
    "deny": []
  }
}
)J";

TEST_F(SettingsTest, MergeKeepsForeignMembersAsWrittenAndIsIdempotent) {
  WriteFile(settings, kUserSettings);
  ASSERT_TRUE(MergeSettings(root, "/opt/vorn/bin/vorn"));
  EXPECT_EQ(ReadAll(settings), kMerged);
  // A second run, also from another install location, adds nothing.
  ASSERT_TRUE(MergeSettings(root, "/opt/vorn/bin/vorn"));
  // The existing hook is recognised by more than its exact path, so the path from the first merge
  // stays.
  ASSERT_TRUE(MergeSettings(root, "/elsewhere/vorn"));
  EXPECT_EQ(ReadAll(settings), kMerged);
}

TEST_F(SettingsTest, MissingFileAndNullsStartFromEmpty) {
  const std::string expected = R"({
  "hooks": {
    "SessionEnd": [
      {
        "hooks": [
          {
            "async": true,
            "command": "vorn capture transcript",
            "type": "command"
          }
        ]
      }
    ],
    "Stop": [
      {
        "hooks": [
          {
            "async": true,
            "command": "vorn capture transcript",
            "type": "command"
          }
        ]
      }
    ]
  }
}
)";
  ASSERT_TRUE(MergeSettings(root, "vorn"));
  EXPECT_EQ(ReadAll(settings), expected);
  EXPECT_EQ(ModeOf(settings), 0644u);
  EXPECT_EQ(ModeOf(root + "/.claude"), 0755u);

  // Null is accepted at each level, for the document, for hooks and for an event, and an empty
  // list counts the same.
  for (const char* input : {"null", R"({"hooks": null})", R"({"hooks": {"Stop": null, "SessionEnd": []}})"}) {
    SCOPED_TRACE(input);
    // Mode 0600 differs from the 0644 given to a new file, so a lost mode would be noticed.
    WriteFile(settings, input, 0600);
    ASSERT_TRUE(MergeSettings(root, "vorn"));
    EXPECT_EQ(ReadAll(settings), expected);
    EXPECT_EQ(ModeOf(settings), 0600u);  // an existing file keeps its mode
  }
}

TEST_F(SettingsTest, MalformedFilesAreReportedAndLeftAlone) {
  struct Case {
    const char* content;
    std::string message_prefix;
  };
  // The cases go from broken syntax through a wrong top-level type down to a wrong group. An empty
  // file is an error here, while a missing file or null starts from empty.
  const std::vector<Case> cases = {
      {"{\"a\": 1,}", "parse " + settings + ": invalid character '}'"},
      {"[1, 2]", "parse " + settings + ": "},
      {"", "parse " + settings + ": unexpected end of JSON input"},
      {R"({"hooks": [1]})", "parse hooks: "},
      {R"({"hooks": {"Stop": {"hooks": []}}})", "merge Stop hook: "},
      {R"({"hooks": {"SessionEnd": [3]}})", "merge SessionEnd hook: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(settings, c.content);
    auto st = MergeSettings(root, "/opt/vorn");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with(c.message_prefix)) << st.error().message;
    EXPECT_EQ(ReadAll(settings), c.content);
  }
  EXPECT_EQ(MergeSettings("  ", "/opt/vorn").error().message, "repo root required");
}

TEST_F(SettingsTest, BlankPathNamesTheRunningExecutable) {
  auto exe = hooks::installVORNPath();
  ASSERT_TRUE(exe);
  ASSERT_TRUE(MergeSettings(root, ""));
  // With no known install path the command falls back to the bare name, to be found through PATH.
  std::string want = exe->empty() ? "vorn" : shellQuote(*exe);
  // The search text is encoded as JSON because quotes added for the shell are escaped once more in
  // the file.
  EXPECT_NE(ReadAll(settings).find(rawjson::encodeString(want + " capture transcript")), std::string::npos)
      << ReadAll(settings);
}

// A moved executable whose path needs quotes is still recognised, so no second group appears.
TEST_F(SettingsTest, QuotedExecutableMovedElsewhereKeepsOneGroup) {
  ASSERT_TRUE(MergeSettings(root, "/opt/my tools/vorn"));
  ASSERT_TRUE(MergeSettings(root, "/home/a b/.local/bin/vorn"));
  auto parsed = base::json::Parse(ReadAll(settings));
  ASSERT_TRUE(parsed);
  for (const char* event : {"Stop", "SessionEnd"}) {
    ASSERT_EQ((*parsed)["hooks"][event].size(), 1u) << event;
    // The path of the first merge is kept even though the second one came from another folder.
    EXPECT_EQ((*parsed)["hooks"][event][0]["hooks"][0]["command"],
              "\"/opt/my tools/vorn\" capture transcript");
  }
}

TEST_F(SettingsTest, ReadOnlySettingsAreLeftAloneUnlessNothingChanges) {
  WriteFile(settings, "{}", 0444);
  auto st = MergeSettings(root, "/opt/vorn");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "refusing to overwrite " + settings + ": no write permission");
  EXPECT_EQ(ReadAll(settings), "{}");
  EXPECT_EQ(ModeOf(settings), 0444u);
  // Already merged: nothing to write, nothing to refuse.
  ::chmod(settings.c_str(), 0644);
  ASSERT_TRUE(MergeSettings(root, "/opt/vorn"));
  ::chmod(settings.c_str(), 0444);
  // The merge finds nothing to change before it looks at permissions, so the same read-only mode
  // that failed above now succeeds.
  EXPECT_TRUE(MergeSettings(root, "/opt/vorn"));
}

// Quotes are added just when the path needs them. Inside them the dollar sign, backquote, double
// quote and backslash get a backslash, as these stay special there; an apostrophe or a tab goes
// through unchanged.
TEST(ShellQuote, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"/usr/local/bin/vorn", "/usr/local/bin/vorn"},
      {"/Users/a b/vorn", R"("/Users/a b/vorn")"},
      {"/x/$HOME/vorn", R"("/x/\$HOME/vorn")"},
      {"/x/it's", R"("/x/it's")"},
      {"/x/\"q\"`c`\\", R"("/x/\"q\"\`c\`\\")"},
      {"/x/tab\there", "\"/x/tab\there\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shellQuote(in), want) << in;
}

// The command Claude Code will run reaches the shell as one literal path.
TEST_F(SettingsTest, HookCommandRunsThroughShellFromAwkwardPath) {
  // Combines a blank, a variable, backquotes and double quotes, so one missing escape would make
  // the shell look for a different path.
  std::string dir = home.Root() + "/my tools/$HOME/`x`/\"q\"";
  std::string exe = dir + "/vorn";
  std::string log = home.Root() + "/called.log";
  // The script writes each argument followed by a bar and then appends its standard input, so the
  // log shows both how the arguments were split and that the hook's JSON arrived.
  WriteFile(exe, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + log + "'\ncat >> '" + log + "'\n", 0755);

  ASSERT_TRUE(MergeSettings(root, exe));
  // The second merge has to recognise its own heavily escaped command, or the group count below
  // would be 2.
  ASSERT_TRUE(MergeSettings(root, exe));
  auto parsed = base::json::Parse(ReadAll(settings));
  ASSERT_TRUE(parsed);
  for (const char* event : {"Stop", "SessionEnd"}) {
    const auto& groups = (*parsed)["hooks"][event];
    ASSERT_EQ(groups.size(), 1u) << event;
    std::string command = groups[0]["hooks"][0]["command"];
    EXPECT_EQ(command.front(), '"');
    // Without this, the SessionEnd round could pass on the log left by Stop.
    fs::remove(log);
    auto r = platform::Run({"/bin/sh", "-c", command}, {.stdin_data = R"({"transcript_path":"/t.jsonl"})"});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok()) << r->err;
    EXPECT_EQ(ReadAll(log), R"(capture|transcript|{"transcript_path":"/t.jsonl"})");
  }
}

TEST(RawJSON, IndentAndNumbers) {
  // Empty containers stay on one line, and the punctuation inside the string "x,y:{z}" must not
  // cause line breaks.
  EXPECT_EQ(
      rawjson::indent(R"({"a":[],"b":{},"c":[1,{"d":"x,y:{z}"}]})"),
      "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"x,y:{z}\"\n    }\n  ]\n}");
  // Compacting keeps 1.50 as spelled, yet still escapes the < inside the string.
  EXPECT_EQ(rawjson::compact(" [ \"a b\\\" <\" , 1.50 ]\n"), R"(["a b\" \u003c",1.50])");
  auto v = base::json::Parse(R"([1.0, 1e3, 0.000001, 1e-7, 1e21, 123456789012345678, -0.5, "\u2028"])");
  ASSERT_TRUE(v);
  // Values are written from their parsed form: 1.0 becomes 1, exponents begin at 1e-7 and 1e21,
  // and the 18-digit integer ends in 680 because it passes through a double.
  EXPECT_EQ(rawjson::encodeValue(*v), R"([1,1000,0.000001,1e-7,1e+21,123456789012345680,-0.5,"\u2028"])");
}

}  // namespace
}  // namespace vorn::capture::claudehooks
