#include "vcs/prepare_commit_msg.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "vcs/commit_cleanup.h"
#include "vcs/git_config.h"
#include "vcs/revision.h"

namespace vorn::vcs {
namespace {

Status WriteAll(int fd, const std::string& path, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(base::files::PathError("write", path, errno));
    }
    done += static_cast<size_t>(w);
  }
  return {};
}

// Writes the file where it is (0644 for a new one), truncating what it held.
Status writeInPlace(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(base::files::PathError("open", path, errno));
  Status ok = WriteAll(fd, path, content);
  if (::close(fd) != 0 && ok) return Fail(base::files::PathError("close", path, errno));
  return ok;
}

// Puts tmp where path is, atomically. ext4 writes out the data of a file renamed over another
// before the rename returns (its guard for writers that never sync), which costs more than the
// rest of the hook; an exchange of the two names is as atomic and is not held up, and the old
// message then goes under the temporary name.
bool replaceWith(const std::string& tmp, const std::string& path) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(tmp.c_str());
    return true;
  }
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

// The stamp most often only adds to what git wrote: then the addition is appended in place, and a
// failure cuts the file back to what it was. Replacing the file would cost more than the rest of
// the hook (the old file must be freed, and ext4 writes a file renamed over another out first).
// nullopt where the file is not the regular file of old's size, or cannot be opened.
std::optional<Status> appendInPlace(const std::string& path, const std::string& old, std::string_view added) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // a link, or a file the replacement reports on
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != old.size()) {
    ::close(fd);
    return std::nullopt;
  }
  Status ok = WriteAll(fd, path, std::string(added));
  // Cutting a file back needs no space; whatever it answers, the write's error is the one told.
  if (!ok) {
    int cut = ::ftruncate(fd, static_cast<off_t>(old.size()));
    (void)cut;
  }
  if (::close(fd) != 0 && ok) ok = Fail(base::files::PathError("close", path, errno));
  return ok;
}

// Replaces the file's content (old, as read) with content, keeping its mode (0644 for a new
// file). A regular file is extended in place when content only adds to old, else replaced by a
// temp file put in its place, so a failure leaves the old message whole; like git's own write
// of the message there is no fsync, which would cost more than the rest of the hook.
Status WriteMessageFile(const std::string& path, const std::string& old, const std::string& content) {
  if (content.starts_with(old))
    if (auto appended = appendInPlace(path, old, std::string_view(content).substr(old.size())))
      return *appended;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return writeInPlace(path, content);
  // The file itself must be writable for us, as for an in-place write.
  int check = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (check < 0) return Fail(base::files::PathError("open", path, errno));
  ::close(check);

  std::string tmp = base::path::Dir(path) + "/." + base::path::Base(path) + ".vorn-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(base::files::PathError("open", tmp, errno));
  Status ok = WriteAll(fd, tmp, content);
  if (ok && ::fchmod(fd, st.st_mode & 07777) != 0) ok = Fail(base::files::PathError("chmod", tmp, errno));
  if (::close(fd) != 0 && ok) ok = Fail(base::files::PathError("close", tmp, errno));
  if (ok && !replaceWith(tmp, path)) ok = Fail(base::files::PathError("rename", path, errno));
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// Far beyond any commit message; a larger file is not one git am wrote for a patch.
constexpr size_t kAppliedMessageLimit = 16u << 20;

struct MessageSettings {
  bool enabled = true;
  std::string comment;  // core.commentChar / core.commentString as configured, last one wins
  std::string cleanup;  // commit.cleanup, lower-cased; empty when unset
  std::map<std::string, std::string> aliases;  // alias.<name>, the name lower-cased, last value
  TrailerSettings trailers;
};

// trailer.separators, trailer.ifexists and trailer.<name>.key / .ifexists, as git reads them:
// the last value wins, a name keeps the place of its first setting.
void addTrailerSetting(TrailerSettings& t, const std::string& key, const std::string& value) {
  std::string_view rest = std::string_view(key).substr(8);  // past "trailer."
  if (rest == "separators") {
    t.separators = value;
    return;
  }
  if (rest == "ifexists") {
    t.ifexists = value;
    return;
  }
  const size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return;
  const std::string name(rest.substr(0, dot));
  const std::string_view variable = rest.substr(dot + 1);
  if (variable != "key" && variable != "ifexists" && variable != "where" && variable != "ifmissing" &&
      variable != "command" && variable != "cmd")
    return;
  auto it = std::find_if(t.keys.begin(), t.keys.end(), [&](const auto& k) { return k.name == name; });
  if (it == t.keys.end()) it = t.keys.insert(t.keys.end(), TrailerSettings::Key{name, "", std::nullopt});
  if (variable == "key") it->key = value;
  if (variable == "ifexists") it->ifexists = value;
}

// The opt-out, git's comment string, its cleanup mode and the aliases in one read, as
// prepare-commit-msg runs on every commit: nothing set (git exits 1), an unreadable value or no
// git means enabled, "#" and git's default cleanup.
MessageSettings ReadMessageSettings(const std::string& repo_root) {
  MessageSettings settings;
  auto entries = readGitConfig(NewService(), {}, repo_root, kMessageSettingsKeys);
  settings.enabled = enabledFromConfig(entries);
  for (const auto& e : entries) {
    if (e.key == "vorn.enabled" || !e.value) continue;
    if (e.key == "commit.cleanup")
      settings.cleanup = base::ToLower(*e.value);
    else if (e.key.starts_with("alias."))
      settings.aliases[base::ToLower(e.key.substr(6))] = *e.value;
    else if (e.key.starts_with("trailer."))
      addTrailerSetting(settings.trailers, e.key, *e.value);
    else
      settings.comment = *e.value;
  }
  return settings;
}

// git hands the hook GIT_EDITOR=: when no editor follows.
bool editorFollows() {
  const char* editor = std::getenv("GIT_EDITOR");
  return !editor || std::string_view(editor) != ":";
}

// Whether git's cleanup drops comment lines before it checks the message; empty for verbatim,
// which checks nothing.
std::optional<bool> commentsStripped(std::string_view cleanup, bool editor) {
  if (cleanup == "verbatim") return std::nullopt;
  if (cleanup == "strip") return true;
  if (cleanup == "whitespace" || cleanup == "scissors") return false;
  return editor;  // "default": strip when the message is edited
}

// The note is only a hint for the script: a failure to write it leaves the commit as it was.
void writePreparedNote(const std::string& path, const std::string& note) {
  if (!writeInPlace(path, note)) ::unlink(path.c_str());
}

// A message the stamp would leave as it is needs no git call: a rebase pick, a cherry-pick or
// an amend without the editor hand the hook one. The comment string changes the stamp only
// through lines that begin with it, and git's comment strings are punctuation in practice: a
// message whose every line begins with a letter, a digit or a blank is stamped alike with any.
bool alreadyStamped(std::string_view message) {
  if (ParseRevisionIDsFromMessage(message).empty()) return false;
  for (const auto& line : base::Split(message, "\n")) {
    if (line.empty()) continue;
    unsigned char c = static_cast<unsigned char>(line.front());
    if (!std::isalnum(c) && c != ' ' && c != '\t') return false;
  }
  auto stamped = PrepareCommitMessageHook(message, "#");  // "#" begins none of its lines
  return stamped && *stamped == message;
}

// Whether git's cleanup mode can decide if the message is refused. One given with -m and no
// editor that keeps a line of its own even with its comments taken out is refused under no mode,
// and git's command line need not be read for it.
bool cleanupMayDecide(std::string_view source, bool editor, std::string_view message,
                      std::string_view comment_setting) {
  if (source != "message" || editor) return true;
  const std::string comment = ResolveCommentString(message, comment_setting);
  return countedMessageText(message, gitScissorsLine(comment), comment, "").empty();
}

// Whether every line of the message is empty or a revision trailer line.
bool blankButTrailers(std::string_view message) {
  for (const auto& line : base::SplitLines(message))
    if (!line.empty() && !isRevisionTrailerLine(line)) return false;
  return true;
}

// Whether a message given (-m, -F) or reused (an amend, -c) was a trailer line and nothing else
// that git counts. git writes that message first; a trailer of vorn's own stands below the
// message's text, so one that opens the file is the message's own line.
bool ownTrailerAlone(std::string_view message, std::string_view scissors, std::string_view comment) {
  for (const auto& line : base::SplitLines(message)) {
    if (base::IsBlank(line)) continue;
    if (!isRevisionTrailerLine(line)) return false;
    break;
  }
  const std::string counted = countedMessageText(message, scissors, comment, "");
  return !counted.empty() && blankButTrailers(counted);
}

}  // namespace

std::string countedMessageText(std::string_view message, std::string_view scissors, std::string_view comment,
                               std::string_view trailer) {
  std::string out;
  bool blank = false;
  size_t pos = 0;
  while (pos < message.size()) {
    size_t nl = message.find('\n', pos);
    if (nl == std::string_view::npos) nl = message.size();
    std::string_view line = message.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.starts_with("Signed-off-by: ")) continue;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line == scissors) break;
    if (!comment.empty() && line.starts_with(comment)) continue;
    if (!trailer.empty() && line == trailer) continue;
    if (line.empty()) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += '\n';
    blank = false;
    out.append(line);
    out += '\n';
  }
  return out;
}

namespace {

// Whether a line that is not blank stands right below a revision trailer line.
bool trailerFollowed(std::string_view message) {
  bool above = false;
  for (const auto& line : base::SplitLines(message)) {
    if (above && !base::IsBlank(line)) return true;
    above = isRevisionTrailerLine(line);
  }
  return false;
}

}  // namespace

Status RepairAppliedMessage(const std::string& repo_root, const std::string& message_path) {
  if (base::IsBlank(repo_root) || base::IsBlank(message_path))
    return Fail("repo root and message path required");
  // A pipe or a link in its place is not the message git wrote.
  auto content = base::files::ReadRegularLimit(message_path, kAppliedMessageLimit,
                                               base::files::RegularFile::Links::kRefuse);
  if (!content) return Fail(Wrap("read commit message", content.error()));
  const auto ids = ParseRevisionIDsFromMessage(*content);
  if (content->size() >= kAppliedMessageLimit || ids.empty() || !trailerFollowed(*content)) return {};
  MessageSettings settings = ReadMessageSettings(repo_root);
  if (!settings.enabled) return {};
  std::string repaired = StampRevisionTrailer(*content, ids.back(), settings.comment, settings.trailers);
  if (repaired == *content) return {};
  return WriteMessageFile(message_path, *content, repaired);
}

Status PrepareCommitMsg(const PrepareCommitMsgOptions& opts) {
  // Paths are bytes: a blank one is missing, any other is taken as given.
  const std::string& root = opts.RepoRoot;
  const std::string& path = opts.MessagePath;
  if (base::IsBlank(root) || base::IsBlank(path)) return Fail("repo root and message path required");
  // A note of an earlier commit never speaks for this one.
  const std::string note = path + std::string(kPreparedNoteSuffix);
  if (opts.Source) ::unlink(note.c_str());
  auto content = base::files::ReadFile(path);
  const bool editor = editorFollows();
  // With an editor to follow, even a message that carries its trailer gets the note: the user
  // may leave the trailer alone of it.
  if (content && !editor && alreadyStamped(*content)) return {};
  MessageSettings settings = ReadMessageSettings(root);
  if (!settings.enabled) return {};
  if (!content) return Fail(Wrap("read commit message", content.error()));

  // Whether git would refuse the message as it stands, and how it would read it. git refuses
  // a message of any source that is empty after its cleanup: a given one, a template, and a
  // reused one (an amend, -c/-C, a merge, a squash) alike; only a template is also refused
  // when it is left as it was.
  const bool cancellable = opts.Source.has_value();
  // A --cleanup on git's command line wins over the setting. Where the command line cannot be
  // read, the setting decides what no editor will change, and no note is written: the script
  // never takes out a trailer on a guess.
  CommitCleanupArg argv;
  if (cancellable && cleanupMayDecide(*opts.Source, editor, *content, settings.comment)) {
    argv = commitCleanupOfRunningGit([&](const std::string& name) -> std::optional<std::string> {
      auto it = settings.aliases.find(base::ToLower(name));
      if (it == settings.aliases.end()) return std::nullopt;
      return it->second;
    });
  }
  const std::string cleanup = argv.mode.value_or(settings.cleanup);
  // Verbatim keeps every byte, and git refuses only a message of none.
  if (cancellable && !editor && cleanup == "verbatim" && content->empty()) return {};
  // git writes its comment block only for an editor: one in a message without a source or
  // from a template, where git says no editor follows, comes from GIT_EDITOR=: itself, which
  // git ran as an editor that changes nothing. A reused message's own lines are its text.
  const bool commentBlock = editor || (opts.Source && (opts.Source->empty() || *opts.Source == "template"));
  std::optional<bool> stripComments = commentsStripped(cleanup, commentBlock);
  // Under verbatim comments are text: only the trailer and blank lines can be all there is.
  const bool verbatimEdit = cancellable && editor && cleanup == "verbatim";
  std::string comment, scissors, given;
  if (cancellable && stripComments) {
    comment = ResolveCommentString(*content, settings.comment);
    scissors = gitScissorsLine(comment);
    given = *opts.Source == "template"
                ? countedMessageText(*content, scissors, *stripComments ? comment : "", "")
                : std::string();
    // Where comment lines count, git's own block after the template makes the message differ
    // from it: only an empty one is refused.
    if (!*stripComments)
      for (const auto& line : base::SplitLines(given))
        if (line.starts_with(comment)) {
          given.clear();
          break;
        }
    // What no editor will change stays as git refuses it: empty, or the template unchanged.
    if (!editor) {
      const std::string counted = countedMessageText(*content, scissors, *stripComments ? comment : "", "");
      if (counted.empty() || counted == given) return {};
    }
  }

  auto stamped = PrepareCommitMessageHook(*content, settings.comment, settings.trailers);
  if (!stamped) return Fail(stamped.error());
  // An editor opens on the first line: in a message git left empty (no status block) that line
  // stays empty for the subject, and the trailer is a paragraph of its own below it, as above
  // the scissors line.
  if (editor && blankButTrailers(*content)) *stamped = "\n\n" + *stamped;
  if (*stamped != *content) {
    if (auto st = WriteMessageFile(path, *content, *stamped); !st) return st;
  }
  if (cancellable && (stripComments || verbatimEdit) && editor && argv.known) {
    if (verbatimEdit) {
      comment = ResolveCommentString(*content, settings.comment);
      scissors = gitScissorsLine(comment);
    }
    const std::string stripped = stripComments && *stripComments ? comment : "";
    auto ids = ParseRevisionIDsFromMessage(*stamped);
    // A given or reused message that is a trailer line and nothing else is text git commits as
    // it stands.
    const bool own = *opts.Source == "commit" || *opts.Source == "message";
    if (!ids.empty() && !(own && ownTrailerAlone(*content, scissors, stripped))) {
      // git refuses an "amend! " message with nothing below its subject. Under verbatim the
      // blank lines that taking the trailer out leaves are a body to git, so it is left there.
      if (argv.fixupBodyChecked && cleanup != "verbatim") given = std::string(kPreparedNoteAmendBody);
      writePreparedNote(note,
                        scissors + "\n" + stripped + "\n" + RevisionTrailerLine(ids.back()) + "\n" + given);
    }
  }
  return {};
}

}  // namespace vorn::vcs
