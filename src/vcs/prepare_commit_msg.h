#pragma once
// What the git hook adapters do: the prepare-commit-msg step, and the note it leaves for the
// commit-msg script.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vcs/service.h"

namespace vorn::vcs {

struct PrepareCommitMsgOptions {
  std::string RepoRoot;
  std::string MessagePath;  // the message file git passes as the hook's first argument
  // Where git took the message from, its second argument ("", "message", "template", "merge",
  // "squash", "commit"); absent when the calling script does not pass it.
  std::optional<std::string> Source;
};

// Beside the message file, what the commit-msg script needs to tell a message the user left as
// git gave it (or emptied) from one they wrote: git's scissors line, the comment string git
// strips ("" when comment lines count), the trailer line written, then what git counted as the
// message before the editor, as countedMessageText gives it, or kPreparedNoteAmendBody.
inline constexpr std::string_view kPreparedNoteSuffix = ".vorn-prepared";
// In place of what git counted (never a counted text, which starts with no blank line): git
// refuses an "amend! " message with nothing below its subject (a --fixup commit).
inline constexpr std::string_view kPreparedNoteAmendBody = "\namend!\n";

// What git's cleanup leaves of a message for its checks, line by line as the commit-msg script
// builds it: nothing from the scissors line on, no comment lines (when comment is not empty), no
// trailer line, no Signed-off-by lines, trailing blanks and tabs cut, runs of blank lines made
// one and none at either end; every line ends with a newline.
std::string countedMessageText(std::string_view message, std::string_view scissors, std::string_view comment,
                               std::string_view trailer);

// Stamps the message file with its revision trailer; an unchanged message is not written. With
// a source, a message git would refuse as it stands (empty, or a template left as it was) and
// that no editor will change is left alone; one an editor will show gets the note beside it.
Status PrepareCommitMsg(const PrepareCommitMsgOptions& opts);

// The applypatch-msg step: git am and the apply backend of rebase add their sign-off after the
// message's last trailer, and read the file again after the hook. A line git added below the
// revision trailer that git alone would have left out goes, and the trailer ends the block
// again; a message without a line right below a trailer line is left as it is, as is one
// without a trailer (am stamps nothing).
Status RepairAppliedMessage(const std::string& repo_root, const std::string& message_path);

// The post-commit and post-rewrite adapters are in record_hooks.h.

}  // namespace vorn::vcs
