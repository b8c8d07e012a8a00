#pragma once
// Revision ids and the commit trailer that carries them ("VORN: <review-link base>/r/<id>").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vcs/service.h"

namespace vorn::vcs {

// 16 random bytes, URL-safe base64 without padding: 22 characters.
Result<std::string> GenerateRevisionID();

// "VORN: " + review-link base + "/r/".
const std::string& revisionTrailerPrefix();
// The prefix followed by the trimmed id; empty for a blank id.
std::string RevisionTrailerLine(std::string_view id);
// The trimmed line starts with the prefix (indented, bare or followed by more words too).
bool isRevisionTrailerLine(std::string_view line);

// What git's own settings say of the trailers `--trailer` adds: trailer.separators (":" unset),
// trailer.ifexists, and per trailer.<name> its key and ifexists, in the order git reads them.
struct TrailerSettings {
  struct Key {
    std::string name, key;
    std::optional<std::string> ifexists;
  };
  std::string separators = ":";
  std::string ifexists;
  std::vector<Key> keys;
  // Whether git decides a trailer of this token by its neighbour alone (addIfDifferentNeighbor,
  // git's default): the rule of the first configured name or key the token begins, else
  // trailer.ifexists.
  bool neighbourRule(std::string_view token) const;
};

// The message with exactly one trailer for id (none removed for a blank id), ended by a newline.
// The trailer goes before git's scissors line and everything below it stays as it was; when the
// message ends in a trailer block (Signed-off-by:, Co-authored-by:, ...) it joins that block,
// else it ends the message after a blank line; a message that holds nothing above the scissors
// line keeps an empty first line, then a blank one and the trailer; an old "Conflicts:" block
// that ends the message stays below it, as git keeps it below the trailers it adds. The lines
// git added below the trailer that git alone would have left out, because it decides them by
// the block's last trailer (a sign-off, a --trailer under git's neighbour rule), are taken out
// again. comment_setting is git's core.commentChar (or core.commentString) as configured: empty
// means "#", "auto" is resolved as git does.
std::string StampRevisionTrailer(std::string_view message, std::string_view id,
                                 std::string_view comment_setting = "", const TrailerSettings& trailers = {});

// git's comment string for a message file git wrote: the configured core.commentChar (empty
// means "#"), with "auto" resolved as git chose it for that message.
std::string ResolveCommentString(std::string_view message, std::string_view configured);
// The line from which git drops the rest of a message (`git commit -v`), for a comment string.
std::string gitScissorsLine(std::string_view comment);

// Ids of the trailer lines in order of first appearance, without repeats.
std::vector<std::string> ParseRevisionIDsFromMessage(std::string_view message);

// Keeps the message's last id (or makes one) and stamps it.
Result<std::string> PrepareCommitMessageHook(std::string_view message, std::string_view comment_setting = "",
                                             const TrailerSettings& trailers = {});

// Ids in the messages of a ref range (a single ref: the commits no remote has), newest first.
Result<std::vector<std::string>> RevisionIDsInGitRange(Context ctx, std::string_view repo_root,
                                                       std::string_view ref_range);

// git log arguments that find the commits carrying id's trailer line, matched literally.
std::vector<std::string> revisionGrepArgs(std::string_view id);

}  // namespace vorn::vcs
