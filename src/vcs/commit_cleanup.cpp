#include "vcs/commit_cleanup.h"

#include <span>
#include <string_view>

#include "base/strings.h"
#include "platform/process.h"

namespace vorn::vcs {
namespace {

bool gitProgram(std::string_view argv0) {
  std::string name = base::path::Base(std::string(argv0));
  return name == "git" || name.starts_with("git-");
}

// git's own options before the command that take the next word as their value.
bool globalOptionWithValue(std::string_view arg) {
  for (std::string_view o : {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix",
                             "--config-env", "--attr-source"})
    if (arg == o) return true;
  return false;
}

enum class Arg { None, Required, Optional };

// A long option of a git command as its option parser declares it.
struct LongOption {
  std::string_view name;
  Arg arg = Arg::None;
  bool negatable = true;
};

// The long options of git's commit, merge and push (git 2.39, --git-completion-helper-all):
// an abbreviation counts only where it is unique among all of them.
constexpr LongOption kCommitOptions[] = {
    {"quiet"},
    {"verbose"},
    {"file", Arg::Required},
    {"author", Arg::Required},
    {"date", Arg::Required},
    {"message", Arg::Required},
    {"reedit-message", Arg::Required},
    {"reuse-message", Arg::Required},
    {"fixup", Arg::Required},
    {"squash", Arg::Required},
    {"reset-author"},
    {"trailer", Arg::Required},
    {"signoff"},
    {"template", Arg::Required},
    {"edit"},
    {"cleanup", Arg::Required},
    {"status"},
    {"gpg-sign", Arg::Optional},
    {"all"},
    {"include"},
    {"interactive"},
    {"patch"},
    {"only"},
    {"no-verify", Arg::None, false},
    {"dry-run"},
    {"short"},
    {"branch"},
    {"ahead-behind"},
    {"porcelain"},
    {"long"},
    {"null"},
    {"amend"},
    {"no-post-rewrite", Arg::None, false},
    {"untracked-files", Arg::Optional},
    {"pathspec-from-file", Arg::Required},
    {"pathspec-file-nul"},
    {"allow-empty"},
    {"allow-empty-message"},
};
constexpr LongOption kMergeOptions[] = {
    {"stat"},
    {"summary"},
    {"log", Arg::Optional},
    {"squash"},
    {"commit"},
    {"edit"},
    {"cleanup", Arg::Required},
    {"ff"},
    {"ff-only"},
    {"rerere-autoupdate"},
    {"verify-signatures"},
    {"strategy", Arg::Required},
    {"strategy-option", Arg::Required},
    {"message", Arg::Required},
    {"file", Arg::Required},
    {"into-name", Arg::Required},
    {"verbose"},
    {"quiet"},
    {"abort"},
    {"quit"},
    {"continue"},
    {"allow-unrelated-histories"},
    {"progress"},
    {"gpg-sign", Arg::Optional},
    {"autostash"},
    {"overwrite-ignore"},
    {"signoff"},
    {"no-verify", Arg::None, false},
};
constexpr LongOption kPushOptions[] = {
    {"verbose"},
    {"quiet"},
    {"repo", Arg::Required},
    {"all"},
    {"mirror"},
    {"delete"},
    {"tags"},
    {"dry-run"},
    {"porcelain"},
    {"force"},
    {"force-with-lease", Arg::Optional},
    {"force-if-includes"},
    {"recurse-submodules", Arg::Required},
    {"thin"},
    {"receive-pack", Arg::Required},
    {"exec", Arg::Required},
    {"set-upstream"},
    {"progress"},
    {"prune"},
    {"no-verify", Arg::None, false},
    {"follow-tags"},
    {"signed", Arg::Optional},
    {"atomic"},
    {"push-option", Arg::Required},
    {"ipv4"},
    {"ipv6"},
};

struct ParsedLong {
  const LongOption* option = nullptr;  // nullptr: unknown, or an abbreviation of more than one
  bool negated = false;
  bool ambiguous = false;
};

// The option a `--<name>` stands for, as git's parse_long_opt finds it: the exact name or its
// `no-` form, else the one option it abbreviates (`no-` forms and the positive form of an option
// named `no-...` included).
ParsedLong findLong(std::string_view name, std::span<const LongOption> options) {
  ParsedLong found;
  int candidates = 0;
  for (const auto& o : options) {
    std::string negation = "no-" + std::string(o.name);
    std::string_view positive = o.name.starts_with("no-") ? o.name.substr(3) : std::string_view();
    if (name == o.name) return {&o, false};
    if (o.negatable && name == negation) return {&o, true};
    if (!positive.empty() && name == positive) return {&o, true};
    std::optional<bool> abbreviates;
    if (o.name.starts_with(name))
      abbreviates = false;
    else if (o.negatable && std::string_view(negation).starts_with(name))
      abbreviates = true;
    else if (!positive.empty() && positive.starts_with(name))
      abbreviates = true;
    if (!abbreviates) continue;
    if (found.option != &o) ++candidates;
    found.option = &o;
    found.negated = *abbreviates;
  }
  if (candidates > 1) return {nullptr, false, true};
  return found;
}

// The short options that take the next word (or the rest of the word) as their value.
struct ShortOptions {
  std::string_view required;
  std::string_view optional;  // attached only
};

// Calls visit(option, negated, value) for each long option after the command, read as git's
// option parser reads them: options may follow paths, "--" ends them, short options bundle, a
// value is attached or the next word. Returns false where the line cannot be read so (an
// ambiguous abbreviation, a value missing).
template <class Visit>
bool readOptions(const std::vector<std::string>& args, size_t from, std::span<const LongOption> longs,
                 ShortOptions shorts, Visit&& visit, const std::function<void(char)>& onShort = {}) {
  for (size_t i = from; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--" || a == "--end-of-options") break;
    if (a.size() < 2 || a[0] != '-') continue;  // a path or a refspec
    if (a[1] != '-') {
      for (size_t j = 1; j < a.size(); ++j) {
        char c = a[j];
        if (onShort) onShort(c);
        if (shorts.required.find(c) != std::string_view::npos) {
          if (j + 1 == a.size()) ++i;  // the value is the next word
          break;
        }
        if (shorts.optional.find(c) != std::string_view::npos) break;
      }
      continue;
    }
    std::string_view body = a.substr(2);
    size_t eq = body.find('=');
    ParsedLong p = findLong(body.substr(0, eq), longs);
    if (p.ambiguous) return false;
    if (!p.option) continue;  // an option this reader does not know: git refuses or takes it
    std::optional<std::string> value;
    if (eq != std::string_view::npos) {
      value = std::string(body.substr(eq + 1));
    } else if (p.option->arg == Arg::Required && !p.negated) {
      if (i + 1 >= args.size()) return false;
      value = args[++i];
    }
    visit(*p.option, p.negated, value);
  }
  return true;
}

struct GitCommand {
  std::vector<std::string> words;
  size_t at = 0;  // the command's word
};

// The command git runs for argv, with aliases expanded; nullopt where that is not told.
std::optional<GitCommand> gitCommand(const std::vector<std::string>& argv, const GitAliasLookup& alias,
                                     std::string_view want) {
  if (argv.empty() || !gitProgram(argv[0])) return std::nullopt;
  std::vector<std::string> words(argv.begin() + 1, argv.end());
  const std::string program = base::path::Base(argv[0]);
  if (program != "git") words.insert(words.begin(), program.substr(4));  // git-commit
  // An alias may name another; git stops a loop, this reader after a few steps.
  for (int step = 0; step < 10; ++step) {
    size_t i = 0;
    while (i < words.size() && words[i].starts_with("-")) i += globalOptionWithValue(words[i]) ? 2 : 1;
    if (i >= words.size()) return std::nullopt;
    if (words[i] == want) return GitCommand{std::move(words), i};
    if (words[i] == "commit" || words[i] == "merge" || words[i] == "push") return std::nullopt;
    auto value = alias ? alias(words[i]) : std::nullopt;
    if (!value || value->starts_with('!') || value->find_first_of("\"'\\") != std::string::npos)
      return std::nullopt;
    std::vector<std::string> expanded = base::Fields(*value);
    if (expanded.empty()) return std::nullopt;
    expanded.insert(expanded.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
    words = std::move(expanded);
  }
  return std::nullopt;
}

CommitCleanupArg cleanupOf(const GitCommand& cmd, std::span<const LongOption> longs, ShortOptions shorts) {
  CommitCleanupArg out;
  bool fixup = false, allowEmpty = false;
  bool read = readOptions(cmd.words, cmd.at + 1, longs, shorts,
                          [&](const LongOption& o, bool negated, const std::optional<std::string>& value) {
                            if (o.name == "cleanup")
                              out.mode = negated ? std::optional<std::string>("default") : value;
                            if (o.name == "fixup") fixup = !negated;
                            if (o.name == "allow-empty-message") allowEmpty = !negated;
                          });
  if (!read) return {};
  out.known = true;
  // Only commit has --fixup; a merge's table has no such option.
  out.fixupBodyChecked = fixup && !allowEmpty;
  return out;
}

// The git that started this hook: the nearest git among the ancestors that is not `git hook`,
// which a hook manager may run in between. The walk ends at the first entry it cannot read.
std::vector<std::string> runningGit() {
  std::vector<std::string> found;
  platform::ForEachAncestorCommandLine([&](const std::vector<std::string>& argv) {
    if (argv.empty() || !gitProgram(argv[0])) return true;
    size_t i = 1;
    while (i < argv.size() && argv[i].starts_with("-")) i += globalOptionWithValue(argv[i]) ? 2 : 1;
    if ((i < argv.size() && argv[i] == "hook") || base::path::Base(argv[0]) == "git-hook") return true;
    found = argv;
    return false;
  });
  return found;
}

}  // namespace

CommitCleanupArg commitCleanupFromArgv(const std::vector<std::string>& argv, const GitAliasLookup& alias) {
  if (auto commit = gitCommand(argv, alias, "commit"))
    return cleanupOf(*commit, kCommitOptions, {"mFcCt", "uS"});
  // git merge reads commit.cleanup and --cleanup alike for the message it commits.
  if (auto merge = gitCommand(argv, alias, "merge")) return cleanupOf(*merge, kMergeOptions, {"mFsX", "S"});
  return {};
}

std::optional<bool> pushQuietFromArgv(const std::vector<std::string>& argv, const GitAliasLookup& alias) {
  auto push = gitCommand(argv, alias, "push");
  if (!push) return std::nullopt;
  // git's verbosity: -v counts up from zero (or starts at one), -q down, --no-* resets.
  int verbosity = 0;
  auto step = [&](bool verbose) {
    if (verbose)
      verbosity = verbosity >= 0 ? verbosity + 1 : 1;
    else
      verbosity = verbosity <= 0 ? verbosity - 1 : -1;
  };
  bool read = readOptions(
      push->words, push->at + 1, kPushOptions, {"o", ""},
      [&](const LongOption& o, bool negated, const std::optional<std::string>&) {
        if (o.name != "verbose" && o.name != "quiet") return;
        if (negated)
          verbosity = 0;
        else
          step(o.name == "verbose");
      },
      [&](char c) {
        if (c == 'v' || c == 'q') step(c == 'v');
      });
  if (!read) return std::nullopt;
  return verbosity < 0;
}

CommitCleanupArg commitCleanupOfRunningGit(const GitAliasLookup& alias) {
  auto argv = runningGit();
  return argv.empty() ? CommitCleanupArg{} : commitCleanupFromArgv(argv, alias);
}

std::optional<bool> pushQuietOfRunningGit(const GitAliasLookup& alias) {
  auto argv = runningGit();
  if (argv.empty()) return std::nullopt;
  return pushQuietFromArgv(argv, alias);
}

}  // namespace vorn::vcs
