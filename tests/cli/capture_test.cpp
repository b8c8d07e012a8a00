// The capture group's commands and the push's line about failed capture uploads.
#include "cli/capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "cli/root.h"
#include "storage/capture_stage.h"
#include "support/temp_home.h"

namespace vorn::cli {
namespace {

// Covers the order of the capture subcommands, the warning made from stored upload failures, and
// the reading of hook input. For the warning, rows are staged and given errors through the stager,
// CaptureUploadFailureCounts sums them up, and captureUploadFailureWarning turns the result into
// text. The input readers are given real descriptors: a filled pipe, a closed one and a directory.
TEST(CaptureCommands, SyncSitsBeforeReparseAndTakesQuiet) {
  auto root = NewRoot(Context{});
  Command* capture = root->FindChild("capture");
  ASSERT_NE(capture, nullptr);
  std::vector<std::string> names;
  for (const auto& c : capture->Children()) names.push_back(c->Name());
  auto sync = std::find(names.begin(), names.end(), "sync");
  ASSERT_NE(sync, names.end());
  EXPECT_EQ(*(sync + 1), "reparse");
  Command* cmd = capture->FindChild("sync");
  EXPECT_EQ(cmd->short_desc, "Upload shareable capture staging rows to the VORN server");
  // The fallback is true, so a missing flag fails here just as a wrong default would.
  EXPECT_EQ(cmd->Flags().GetBool("quiet").value_or(true), false);
}

TEST(CaptureCommands, UploadFailureWarningFromTheStoredCounts) {
  test::TempHome home;
  storage::CaptureUploadFailures none;
  ASSERT_TRUE(storage::CaptureUploadFailureCounts(none));
  EXPECT_EQ(captureUploadFailureWarning(none), "");

  auto stage = storage::OpenCaptureStager();
  ASSERT_TRUE(stage);
  for (const char* id : {"gave-up", "once"}) {
    storage::StagedExtract row;
    row.ID = id;
    row.RepoRoot = "/repo";
    row.RefRange = "a..b";
    row.PayloadJSON = "{}";
    row.ShareableAt = 1;
    ASSERT_TRUE(stage->StageExtract(row));
  }
  // Five recorded errors bring this row to the limit at which it counts as given up; "once" stays
  // at a single attempt.
  for (int i = 0; i < 5; i++) ASSERT_TRUE(stage->SetExtractUploadError("gave-up", "status 500: boom"));
  ASSERT_TRUE(stage->SetExtractUploadError("once", "status 429: slow down"));
  storage::StagedSession session;
  session.ID = "s";
  session.PayloadJSON = "{}";
  ASSERT_TRUE(stage->StageSession(session));
  ASSERT_TRUE(stage->SetSessionUploadError("s", "status 502: bad gateway"));

  storage::CaptureUploadFailures failures;
  ASSERT_TRUE(storage::CaptureUploadFailureCounts(failures));
  // Rows are counted, not attempts: two extracts and one session make 3, although seven errors
  // were recorded. The quoted error is that of the row that gave up.
  EXPECT_EQ(captureUploadFailureWarning(failures),
            "warning: 3 capture upload(s) failed (1 gave up after 5 attempts): status 500: boom\n");
}

// What git and the agents write to a hook's standard input, read to its end through a pipe.
TEST(CaptureCommands, HookInputIsReadWholeFromAPipe) {
  auto piped = [](const std::string& text) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // A write blocks when the pipe is full, so it needs its own thread while the test reads. The
    // descriptor and text are captured by value because the detached thread may outlive this call.
    std::thread writer([fd = fds[1], text] {
      // In pieces, as a pushing git may write them.
      for (size_t at = 0; at < text.size();) {
        ssize_t n = write(fd, text.data() + at, std::min<size_t>(text.size() - at, 70000));
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      // The reader sees the end of its input only once the write end is closed.
      close(fd);
    });
    writer.detach();
    return fds[0];
  };
  std::string refs;
  for (int i = 0; i < 1000; i++)
    refs += "refs/heads/b" + std::to_string(i) + " " + std::string(40, 'a') + "\n";
  int fd = piped(refs);
  EXPECT_EQ(readPushedRefs(fd), refs);
  close(fd);

  fd = piped(R"({"session_id":"s","transcript_path":" /t/s.jsonl "})");
  auto path = transcriptPathFromStdin(fd);
  close(fd);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, "/t/s.jsonl");
  // No input stream at all is no path; a stream that cannot be read is an error.
  auto none = transcriptPathFromStdin(fd);
  // Here fd is still the number of the pipe end closed above, so it refers to no open stream. Keep
  // these checks ahead of the next open, which could be given the same number.
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, "");
  EXPECT_EQ(readPushedRefs(fd), "");
  test::TempHome home;
  // A directory opens read-only without trouble, but reading from it fails, which gives a valid
  // descriptor with a read error.
  int dir = ::open(home.Root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  auto unreadable = transcriptPathFromStdin(dir);
  close(dir);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "read /dev/stdin: is a directory");
}

}  // namespace
}  // namespace vorn::cli
