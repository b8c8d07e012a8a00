#pragma once
// git's revision walk of tips less what other tips reach, read from the object files: the
// commits `git rev-list <tips> --not <others>` lists, in its order, found the way git finds
// them (newest committer date first, stopping a few commits after nothing interesting is
// left), so that a push asks git for none of its walks where the files tell them.
#include <optional>
#include <string>
#include <vector>

#include "vcs/git_objects.h"

namespace vorn::vcs {

struct WalkTip {
  std::string id;
  bool excluded = false;  // named after --not
};

// What `git rev-list [--first-parent] <tips>` lists, newest first, each commit as read; tips in
// the order git is given them (that order breaks ties of equal dates, as in git). nullopt where
// git must be asked: a tip or a commit the reader cannot read as git would (missing, not a
// commit, a date line in another form, a parent listed twice), or a walk longer than git's
// commit-graph makes cheap.
std::optional<std::vector<GitCommitObject>> LimitedWalk(GitObjectReader& reader,
                                                        const std::vector<WalkTip>& tips, bool first_parent);

}  // namespace vorn::vcs
