// The capture group's commands and the push's line about failed capture uploads.
#include "cli/capture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/root.h"
#include "storage/capture_stage.h"
#include "support/temp_home.h"

namespace vorn::cli {
namespace {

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
  for (int i = 0; i < 5; i++) ASSERT_TRUE(stage->SetExtractUploadError("gave-up", "status 500: boom"));
  ASSERT_TRUE(stage->SetExtractUploadError("once", "status 429: slow down"));
  storage::StagedSession session;
  session.ID = "s";
  session.PayloadJSON = "{}";
  ASSERT_TRUE(stage->StageSession(session));
  ASSERT_TRUE(stage->SetSessionUploadError("s", "status 502: bad gateway"));

  storage::CaptureUploadFailures failures;
  ASSERT_TRUE(storage::CaptureUploadFailureCounts(failures));
  EXPECT_EQ(captureUploadFailureWarning(failures),
            "warning: 3 capture upload(s) failed (1 gave up after 5 attempts): status 500: boom\n");
}

}  // namespace
}  // namespace vorn::cli
