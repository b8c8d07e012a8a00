#pragma once
// Whether the hook scripts would find an executable to call, asked the way the scripts ask.
#include <string>

namespace vorn::hooks {

// The scripts of ours in hooksDir that vorn's work runs through (prepare-commit-msg,
// post-commit, post-rewrite, pre-push) each find an executable right now: the path written into
// the script when it is absolute and names an executable regular file, else the first `vorn` on
// this process's search path (relative entries, the empty one included, taken from workTree,
// where git runs hooks); a hook of someone else's that holds the line takes it from the search
// path. True when there is no such script.
bool hookScriptsFindVORN(const std::string& hooksDir, const std::string& workTree);

}  // namespace vorn::hooks
