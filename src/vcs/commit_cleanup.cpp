#include "vcs/commit_cleanup.h"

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
  for (std::string_view o : {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env",
                             "--attr-source"})
    if (arg == o) return true;
  return false;
}

// The long options of `git commit` whose value may be the next word.
bool commitOptionWithValue(std::string_view name) {
  // git takes a unique start of a long option for the whole of it.
  for (std::string_view o : {"message", "file", "author", "date", "reedit-message", "reuse-message", "fixup",
                             "squash", "template", "trailer", "pathspec-from-file"})
    if (o.starts_with(name)) return true;
  return false;
}

// The arguments after `commit`, read as git's option parser reads them: options may follow
// paths, "--" ends them, short options bundle, and a value is attached or the next word.
CommitCleanupArg fromCommitArgs(const std::vector<std::string>& args, size_t from) {
  CommitCleanupArg out;
  out.known = true;
  for (size_t i = from; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--" || a == "--end-of-options") break;
    if (a.size() < 2 || a[0] != '-') continue;  // a path
    if (a[1] != '-') {
      for (size_t j = 1; j < a.size(); ++j) {
        char c = a[j];
        if (std::string_view("mFcCt").find(c) != std::string_view::npos) {
          if (j + 1 == a.size()) ++i;  // the value is the next word
          break;
        }
        if (c == 'u' || c == 'S') break;  // an optional value, attached
      }
      continue;
    }
    std::string_view body = a.substr(2);
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    if (name == "cleanup") {
      if (eq != std::string_view::npos) out.mode = std::string(body.substr(eq + 1));
      else if (i + 1 < args.size()) out.mode = args[++i];
      else return {};
      continue;
    }
    // --no-cleanup, or a start of either that git may complete.
    if (std::string_view("cleanup").starts_with(name) || std::string_view("no-cleanup").starts_with(name)) return {};
    if (eq == std::string_view::npos && commitOptionWithValue(name)) ++i;
  }
  return out;
}

}  // namespace

CommitCleanupArg commitCleanupFromArgv(const std::vector<std::string>& argv, const GitAliasLookup& alias) {
  if (argv.empty() || !gitProgram(argv[0])) return {};
  std::vector<std::string> words(argv.begin() + 1, argv.end());
  const std::string program = base::path::Base(argv[0]);
  if (program != "git") words.insert(words.begin(), program.substr(4));  // git-commit
  // An alias may name another; git stops a loop, this reader after a few steps.
  for (int step = 0; step < 10; ++step) {
    size_t i = 0;
    while (i < words.size() && words[i].starts_with("-")) i += globalOptionWithValue(words[i]) ? 2 : 1;
    if (i >= words.size()) return {};
    if (words[i] == "commit") return fromCommitArgs(words, i + 1);
    auto value = alias ? alias(words[i]) : std::nullopt;
    if (!value || value->starts_with('!') || value->find_first_of("\"'\\") != std::string::npos) return {};
    std::vector<std::string> expanded = base::Fields(*value);
    if (expanded.empty()) return {};
    expanded.insert(expanded.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
    words = std::move(expanded);
  }
  return {};
}

CommitCleanupArg commitCleanupOfRunningGit(const GitAliasLookup& alias) {
  for (const auto& argv : platform::AncestorCommandLines(3))
    if (!argv.empty() && gitProgram(argv[0])) return commitCleanupFromArgv(argv, alias);
  return {};
}

}  // namespace vorn::vcs
