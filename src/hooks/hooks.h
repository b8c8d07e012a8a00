#pragma once
// The git hook scripts this program writes: five per repository, one for every hook git knows
// machine-wide in the home directory behind the global core.hooksPath. The scripts find the
// executable and call it, but for the few steps they decide from the files alone.
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorn::hooks {

// Cancellation: a stop request ends a running git.
using Context = std::stop_token;

// Ownership and presence are decided by these substrings of a file's content.
inline constexpr std::string_view kLifecycleMarker = "# vorn lifecycle hooks";
inline constexpr std::string_view kGlobalMarker = "# vorn global lifecycle hooks";
// An older pre-push script of ours; owned only under the name pre-push.
inline constexpr std::string_view kLegacyPrePushMarker = "# vorn capture pre-push hook";

// ---- the executable the scripts call ----

// argv[0] of this process made absolute against the start directory (searched on PATH when
// bare); symbolic links are kept. "cannot find executable path" when none is known.
Result<std::string> executablePath();
// The path to embed, or empty when the executable lies in a shared temp folder (the scripts
// then use `vorn` from the search path).
Result<std::string> installVORNPath();
// Under $TMPDIR (else /tmp), /tmp or /var/tmp, also when reached through a symbolic link.
bool isTemporaryPath(std::string_view path);
// One literal shell word: single quotes, each ' written as '\''.
std::string shellQuote(std::string_view s);

// ---- per-repository scripts ----

// The scripts by file name, in install order: the four that call vorn, then commit-msg and
// applypatch-msg, which take the slot only where it is free or already vorn's.
std::vector<std::pair<std::string, std::string>> repoHookScripts(std::string_view vornPath);
// The scripts written only where no hook of someone else's stands: what they mend is no loss
// where they cannot run, and a slot of someone else's is no refusal.
inline constexpr std::string_view kOptionalRepoHook = "commit-msg";
inline constexpr std::string_view kOptionalApplyPatchHook = "applypatch-msg";
inline bool optionalRepoHook(std::string_view name) {
  return name == kOptionalRepoHook || name == kOptionalApplyPatchHook;
}
// Lines 3 to 8 of every per-repository script that calls vorn.
std::string repoVORNResolver(std::string_view vornPath);
// The resolvers' walk over the search path when the embedded executable cannot be run.
std::string vornPathLookup();
// Shell steps of prepare-commit-msg and post-commit in both script sets: the function
// vorn_already_stamped <message file>, true where vorn would leave the message and everything
// beside it as it is; vorn_find_git_dirs, which sets vorn_git_dir and vorn_common_dir from the
// files where they tell; and vorn_note_pick, which notes a commit the rebase makes itself for
// post-rewrite and is true where it did.
std::string stampedMessageStep();
// The applypatch-msg step of both script sets: vorn_trailer_followed <message file> is true
// where a line stands right below a trailer line, the only place git am's sign-off needs vorn.
std::string appliedMessageStep();
std::string gitDirsStep();
std::string pickNoteStep();
// Shell steps shared by both script sets: the function vorn_cancel_untouched of commit-msg, the
// function vorn_pushed_refs that reads pre-push's input into vorn_refs, and the one call of
// `capture push` with those refs.
std::string commitMsgCancelStep();
std::string prePushRefsStep();
std::string prePushCaptureCall(std::string_view remote, std::string_view indent);
// The machine-wide pre-push script names the push it captured in this variable (the remote,
// then vorn_pushed_refs' lines) before it runs the repository's own hook.
inline constexpr std::string_view kCapturedPushVar = "VORN_CAPTURED_PUSH";
// The push given on standard input (pre-push's lines) to the remote is the one that variable
// names: captured already by the script that ran the hook that started this capture.
bool pushCapturedAlready(std::string_view remote, std::string_view input);
// The post-rewrite steps of both script sets: vorn_read_amend reads an amend's input (the first
// line into vorn_pair, all it read into vorn_taken, vorn_whole set where that line was all);
// vorn_amend_filed is true where post-commit's note names that line alone, and empties the note;
// vorn_with_input runs its arguments on git's input as git wrote it.
std::string filedAmendStep();
bool vornOwnedHook(std::string_view name, std::string_view content);
// A hook file as vorn reads it: a regular file, opened without blocking and read up to a size no
// script of ours reaches, so a pipe or device at a hook's path never stops a command.
Result<std::string> readHookScript(const std::string& path);

// What stands at a hook's path, against the script meant to be there. A file that is there
// but cannot be read (no permission, a dangling link) is someone else's.
enum class ExistingHook { Absent, Same, Ours, Foreign };
ExistingHook existingHook(std::string_view name, const std::string& path, std::string_view content);

// ---- a repository's own hooks ----

// The one line that, added to a hook of someone else's, does vorn's part of that hook: a shell
// line that starts `vorn` from the search path where there is one and hands it the arguments
// and standard input git gives the hook; elsewhere it does nothing and lets the hook go on.
// Empty for a name vorn has no part in.
std::string ForeignHookLine(std::string_view name);
// What a repository loses while that hook does not do vorn's part, e.g. "commits are not recorded".
std::string_view ForeignHookCost(std::string_view name);
// pre-push and post-rewrite: their line must stand before anything that reads standard input,
// and hands git's input on to the rest of the hook.
bool ForeignHookReadsInput(std::string_view name);
// content holds ForeignHookLine(name) as a line of its own (blanks around it aside).
bool holdsForeignHookLine(std::string_view name, std::string_view content);
// husky 9's shim at <dir>/_/<name> runs <dir>/<name>: that path; empty for any other file.
std::string huskyScriptBehind(const std::string& hooksDir, std::string_view name, std::string_view content);
enum class HookManager { None, Husky, Lefthook, PreCommit };
// The tool that wrote a hook, where its text says so.
HookManager foreignHookManager(std::string_view content);
// The line's forms for the tools that write hooks from a configuration file at the top of the
// work tree: the `run:` of a lefthook command, the `entry:` of a pre-commit `repo: local` hook
// (empty for pre-push and post-rewrite, whose input the framework gives no entry).
std::string LefthookRun(std::string_view name);
std::string PreCommitEntry(std::string_view name);
// The whole lefthook entry for the hook, as lefthook.yml holds it: the hook, its commands, the
// command vorn with use_stdin: true where vorn reads git's input, and its run line; every line
// ends with a newline.
std::string LefthookEntry(std::string_view name);
// The lefthook configuration file at root whose entry runs vorn's line for a hook whose input
// vorn reads, without use_stdin: true (so vorn reads nothing); empty where there is none.
std::string lefthookEntryWithoutInput(std::string_view name, const std::string& root);
// The pre-commit framework's migration mode: installed over a hook, it moves that hook to
// <path>.legacy and runs it first with git's arguments (and, for pre-push alone, git's input).
std::string preCommitLegacyPath(std::string_view hookPath);
// The framework hands its .legacy hook git's standard input for this hook.
bool PreCommitLegacyGetsInput(std::string_view name);
// Where someone else's hook in hooksDir does vorn's part, or empty where it does not: the hook
// itself when it holds the line; the script husky's shim runs when that holds it; the
// configuration file at root whose entry lefthook or the framework runs; the framework's
// .legacy when that is vorn's script (or holds the line) and gets what vorn needs of git.
std::string foreignHookVORNPart(const std::string& hooksDir, std::string_view name, std::string_view content,
                                const std::string& root);
bool foreignHookDoesVORNPart(const std::string& hooksDir, std::string_view name, std::string_view content,
                             const std::string& root);

struct InstallOptions {
  std::string RepoRoot;  // a path inside the repository
  std::string VORNPath;  // empty: installVORNPath()
  std::string HooksDir;  // ResolveHooksDir's answer when the caller has it; empty: asked here
  // A repository that opted out (vorn.enabled false) gets nothing written and no slot named:
  // the quiet reinstall of every command. An explicit `vorn init` writes all the same.
  bool HonourOptOut = false;
};

// A slot that holds someone else's hook without the line, left as it is.
struct LeftHook {
  std::string Name;      // "post-commit"
  std::string Path;      // the hook's file
  std::string EditPath;  // where the line goes: Path, or the .husky/<name> husky's shim runs
  HookManager Manager = HookManager::None;
  // The framework's hook whose .legacy vorn's script would be, but that gets no input there.
  bool LegacyWithoutInput = false;
  // lefthook's configuration file that runs vorn's line here without use_stdin: true.
  std::string EntryWithoutInput;
};

// How a per-repository slot stands, after an installation or as the doctor finds it.
enum class SlotHolder {
  VORN,     // vorn's own script
  Manager,  // someone else's hook that runs vorn's part (VORNPart says where)
  Left,     // someone else's hook that does not
  Free,     // nothing there (only where nothing was written: RepoHookSlots)
};
struct HookSlot {
  std::string Name;
  std::string Path;  // the hook's file in the hooks directory
  SlotHolder Holder = SlotHolder::Left;
  HookManager Manager = HookManager::None;  // Manager and Left: the tool that wrote Path
  std::string VORNPart;                     // Manager: the .legacy, the husky script or the config file
  bool Written = false;                     // this run wrote vorn's script (at Path, or the .legacy)
  bool WasEmpty = false;                    // nothing stood at Path before this run
};

struct RepoInstallResult {
  std::string HooksDir;
  bool MachineWide = false;     // the hooks directory is vorn's machine-wide one: no slot of its own
  std::vector<HookSlot> Slots;  // in install order
  std::vector<LeftHook> Left;   // the slots left to someone else's hook, in install order
  // The repository's own core.hooksPath names a folder in the work tree (a team's `.githooks/`):
  // vorn writes only free slots there, never a file git tracks, and lists what it wrote in
  // ExcludeFile (.git/info/exclude) so that git status leaves it out.
  bool InWorkTree = false;
  std::string ExcludeFile;            // where this run listed its scripts; empty: none listed
  std::vector<std::string> Excluded;  // the patterns this run added there
  // husky was removed but left core.hooksPath naming its folder, from which git runs nothing:
  // that setting (unset by this run, as husky's own removal does) and HooksDir is git's default.
  std::string GoneHooksPath;
};

// Writes every free slot and every script of ours of an older text; a slot taken by someone
// else's hook is left as it is and reported, unless that hook holds the line. Unchanged scripts
// are not touched. When the hooks directory is the machine-wide one only its scripts of an older
// text are brought up to date.
Result<RepoInstallResult> InstallRepoHooks(const InstallOptions& opts);
// The slots as they stand, writing nothing (for the doctor): what InstallRepoHooks would leave,
// and the free slots it would write.
Result<RepoInstallResult> RepoHookSlots(const std::string& repoRoot);
// InstallRepoHooks, with the first slot left (commit-msg aside) as the error: "refusing to
// overwrite existing ..." with RefusedHookName.
Status Install(const InstallOptions& opts);
// The hook Install refused to replace ("prepare-commit-msg", ...); "" for any other error.
std::string RefusedHookName(const Error& err);
// The four scripts that call vorn exist in the repository's hooks directory and carry the
// lifecycle marker, or are someone else's that run vorn's part (commit-msg may be someone
// else's, or missing from an older installation).
bool IsInstalled(const std::string& repoRoot);
bool IsInstalled(const RepoInstallResult& state);
// The hooks directory as git sees it (core.hooksPath honoured), absolute and cleaned.
Result<std::string> ResolveHooksDir(Context ctx, const std::string& repoRoot);
// <home directory>/hooks: where the machine-wide scripts live.
Result<std::string> GlobalHooksDir();
// Equal after cleaning, else after resolving symbolic links; blank is never the same.
bool sameHooksPath(std::string_view a, std::string_view b);

// ---- machine-wide scripts ----

struct globalHookSpec {
  std::string name;
  bool stdin_ = false;  // git writes data to the hook's standard input (drained when unchained)
  std::string vorn;     // the hook whose work this program does; empty: chain only
  bool added = false;   // not in the first machine-wide set: a set of an older text gets it
};
// The one table of git's hooks: every hook git runs by name from a hooks folder, the scripts that
// call vorn first.
const std::vector<globalHookSpec>& globalHookSpecs();
// The table's names, in its order.
std::vector<std::string> GlobalHookNames();

std::string globalHookPreamble(std::string_view hooksDir);
std::string globalVORNResolver(std::string_view vornPath);
std::string globalHookScript(const globalHookSpec& spec, std::string_view vornPath,
                             std::string_view hooksDir);
// The executable a script calls (its vorn_bin line, unquoted); empty without one.
std::string embeddedVORNPath(std::string_view content);
// A machine-wide script of ours whose text is not the one written now for its own executable
// and directory: an older text.
bool outdatedGlobalScript(const globalHookSpec& spec, std::string_view content, std::string_view hooksDir);
// Rewrites the machine-wide scripts of an older text in dir, each keeping its executable, and
// then adds the scripts of names added since (with the executable of the older ones); other
// absent files and foreign ones are left alone.
Status refreshGlobalScripts(const std::string& dir);

struct GlobalInstallOptions {
  std::string HooksDir;  // blank: GlobalHooksDir()
  std::string VORNPath;  // blank: installVORNPath()
};

struct GlobalInstallResult {
  std::string HooksDir;              // absolute
  std::vector<std::string> Scripts;  // every name handled, in table order
  std::vector<std::string> Written;  // the names whose file was written
  bool ConfigUpdated = false;        // the global core.hooksPath was set by this run
  std::string PreviousPath;          // the global core.hooksPath before, trimmed
};

// Writes the machine-wide scripts and points the global core.hooksPath at their directory. A foreign
// global hooks directory or a foreign script there is never taken over. On error the result
// is partial.
Result<GlobalInstallResult> InstallGlobal(Context ctx, const GlobalInstallOptions& opts);

struct GlobalState {
  std::string HooksDir;
  std::string ConfiguredPath;  // the global core.hooksPath, trimmed
  bool Enabled = false;        // the configured path is HooksDir
  bool Installed = false;      // every file of the set exists with the global marker
  std::vector<std::string> MissingScripts;
  // Scripts of ours in an older text (outdatedGlobalScript), in table order.
  std::vector<std::string> OutdatedScripts;
  std::string Conflict;  // the configured path when it is elsewhere and some script of ours exists

  bool NeedsRepair() const { return Enabled ? !Installed || !OutdatedScripts.empty() : Installed; }
};

Result<GlobalState> GlobalStatus(Context ctx);

// The global core.hooksPath (read as a path), trimmed; empty when unset.
Result<std::string> globalHooksPath(Context ctx);
Status setGlobalHooksPath(Context ctx, const std::string& dir);
// At least one of the set's names in dir is a readable file with the global marker.
bool vornOwnedHooksDir(std::string_view dir);
// The refusal to write into a hooks directory that a global (or system) core.hooksPath names
// while it is not ours: scope "global" or "system", the configured path, our directory.
Error foreignHooksPathError(std::string_view scope, std::string_view configured, std::string_view ourDir);

}  // namespace vorn::hooks
