// A repository's own hooks: the one line that, added to a hook of someone else's, does vorn's
// part of it, and how a hook that holds it is found (also behind husky's shims).
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "hooks/hooks.h"
#include "platform/process.h"
#include "vcs/prepare_commit_msg.h"

namespace vorn::hooks {
namespace {

// Starts `vorn` only where one is on the search path: the same line, committed in `.husky/` or
// `lefthook.yml`, runs on machines without vorn and must let the hook go on there. An `if` is
// used, not `&&`, so a missing vorn leaves status 0 also as a hook's last line or under `sh -e`.
std::string guarded(std::string_view call) {
  return "if command -v vorn >/dev/null 2>&1; then " + std::string(call) + "; fi";
}

// For hooks whose standard input git fills: vorn reads a copy, and the rest of the hook reads
// git's input from the start again (a second open of the copy, which is gone once the hook ends).
// call reads the copy from "$vorn_in".
std::string withInputCopy(std::string_view call) {
  return "vorn_in=\"$(mktemp)\" && cat > \"$vorn_in\" && { " + guarded(call) +
         "; exec < \"$vorn_in\"; rm -f \"$vorn_in\"; }";
}

}  // namespace

std::string ForeignHookLine(std::string_view name) {
  if (name == "prepare-commit-msg")
    return guarded("vorn __hooks prepare-commit-msg --message-path \"$1\" --source \"$2\"");
  // vorn reports a failure itself; the user's hook goes on (husky runs it with `sh -e`).
  if (name == "post-commit") return guarded("vorn __hooks post-commit || true");
  // Only an editor commit leaves the note; every other commit starts nothing.
  if (name == "commit-msg")
    return "if [ -s \"$1" + std::string(vcs::kPreparedNoteSuffix) +
           "\" ] && command -v vorn >/dev/null 2>&1; then vorn __hooks commit-msg --message-path \"$1\"; fi";
  if (name == "post-rewrite") return withInputCopy("vorn __hooks post-rewrite < \"$vorn_in\" || true");
  if (name == "applypatch-msg") return guarded("vorn __hooks applypatch-msg --message-path \"$1\" || true");
  // git hands this hook's standard output to `git push`'s own.
  if (name == "pre-push")
    return withInputCopy("vorn capture push --remote \"$1\" --stdin < \"$vorn_in\" >&2 || true");
  return {};
}

std::string LefthookRun(std::string_view name) {
  // lefthook puts git's arguments in for {1}, {2} and hands standard input to the one command
  // with `use_stdin: true`, so no copy is needed.
  if (name == "prepare-commit-msg")
    return guarded("vorn __hooks prepare-commit-msg --message-path \"{1}\" --source \"{2}\"");
  if (name == "commit-msg")
    return "if [ -s \"{1}" + std::string(vcs::kPreparedNoteSuffix) +
           "\" ] && command -v vorn >/dev/null 2>&1; then vorn __hooks commit-msg --message-path \"{1}\"; fi";
  if (name == "post-commit") return ForeignHookLine(name);
  if (name == "post-rewrite") return guarded("vorn __hooks post-rewrite || true");
  if (name == "applypatch-msg") return guarded("vorn __hooks applypatch-msg --message-path \"{1}\" || true");
  if (name == "pre-push") return guarded("vorn capture push --remote \"{1}\" --stdin >&2 || true");
  return {};
}

std::string PreCommitEntry(std::string_view name) {
  // The framework appends the message file to a message stage's entry and names the source in
  // its environment; it gives no entry git's input, so pre-push and post-rewrite have none.
  if (name == "prepare-commit-msg")
    return "sh -c 'if command -v vorn >/dev/null 2>&1; then vorn __hooks prepare-commit-msg --message-path "
           "\"$1\" "
           "--source \"${PRE_COMMIT_COMMIT_MSG_SOURCE:-}\"; fi' vorn";
  if (name == "commit-msg") return "sh -c '" + ForeignHookLine(name) + "' vorn";
  if (name == "post-commit") return "sh -c '" + ForeignHookLine(name) + "' vorn";
  return {};
}

std::string_view ForeignHookCost(std::string_view name) {
  if (name == "prepare-commit-msg") return "commits get no revision id and are not recorded";
  if (name == "post-commit") return "commits are not recorded";
  if (name == "commit-msg")
    return "an editor message left untouched or emptied is committed with the revision trailer alone "
           "instead of being cancelled";
  if (name == "post-rewrite") return "amends and rebases are not followed";
  if (name == "applypatch-msg")
    return "`git am -s` and `git rebase --apply --signoff` may repeat a sign-off below the revision trailer";
  if (name == "pre-push") return "pushes are not captured";
  return {};
}

bool ForeignHookReadsInput(std::string_view name) { return name == "post-rewrite" || name == "pre-push"; }

bool holdsForeignHookLine(std::string_view name, std::string_view content) {
  const std::string line = ForeignHookLine(name);
  if (line.empty()) return false;
  for (const auto& l : base::SplitLines(content))
    if (base::TrimSpace(l) == line) return true;
  return false;
}

std::string huskyScriptBehind(const std::string& hooksDir, std::string_view name, std::string_view content) {
  // husky 9 points core.hooksPath at .husky/_, whose shims all source `_/h`, which runs
  // .husky/<name> when it exists.
  if (base::path::Base(hooksDir) != "_") return {};
  bool shim = false;
  for (const auto& l : base::SplitLines(content)) {
    const std::string t = base::TrimSpace(l);
    if (t.starts_with(". ") && t.ends_with("/h\"")) shim = true;
  }
  if (!shim) return {};
  return base::path::Join({base::path::Dir(hooksDir), std::string(name)});
}

HookManager foreignHookManager(std::string_view content) {
  if (content.find("lefthook") != std::string_view::npos) return HookManager::Lefthook;
  if (content.find("pre-commit.com") != std::string_view::npos ||
      content.find("File generated by pre-commit") != std::string_view::npos)
    return HookManager::PreCommit;
  if (content.find("husky") != std::string_view::npos) return HookManager::Husky;
  return HookManager::None;
}

std::string preCommitLegacyPath(std::string_view hookPath) { return std::string(hookPath) + ".legacy"; }

// pre-commit 3.0.4 reads git's input for pre-push alone and runs every other .legacy hook with
// an empty one.
bool PreCommitLegacyGetsInput(std::string_view name) { return name == "pre-push"; }

namespace {

// A line of a YAML configuration file: its key's column (past a list's "- ") and its text
// from the key on.
struct yamlLine {
  size_t column = 0;
  bool item = false;  // the line opens a list item ("- key: ...")
  std::string text;
};

yamlLine readYAMLLine(std::string_view l) {
  yamlLine y;
  size_t at = l.find_first_not_of(' ');
  if (at == std::string_view::npos) return y;
  if (l.substr(at).starts_with("- ")) {
    y.item = true;
    at = l.find_first_not_of(' ', at + 2);
    if (at == std::string_view::npos) return y;
  }
  y.column = at;
  y.text = base::TrimRightSpace(l.substr(at));
  return y;
}

// The lines of one of the repository's configuration files, or none.
std::vector<std::string> configLines(const std::string& root, std::string_view file) {
  if (root.empty()) return {};
  auto text = readHookScript(base::path::Join({root, std::string(file)}));
  if (!text) return {};
  return base::SplitLines(*text);
}

// The line of the configuration that reads `<key> <value>` (blanks aside), or -1.
long lineHolding(const std::vector<std::string>& lines, std::string_view key, std::string_view value) {
  if (value.empty()) return -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string t = readYAMLLine(lines[i]).text;
    if (t.starts_with(key) && base::TrimSpace(t.substr(key.size())) == value) return static_cast<long>(i);
  }
  return -1;
}

bool configHolds(const std::string& root, std::string_view file, std::string_view key,
                 std::string_view value) {
  return lineHolding(configLines(root, file), key, value) >= 0;
}

// Whether the mapping that holds line `at` (the keys at its column, up to the lines of a smaller
// one) sets `use_stdin: true`: lefthook hands git's standard input to that command only then.
bool entryTakesInput(const std::vector<std::string>& lines, size_t at) {
  const yamlLine own = readYAMLLine(lines[at]);
  auto sets = [](const yamlLine& y) {
    if (!y.text.starts_with("use_stdin:")) return false;
    return base::ToLower(base::TrimSpace(y.text.substr(10))) == "true";
  };
  auto sibling = [&](const yamlLine& y) { return y.column == own.column; };
  auto blank = [](const std::string& l) {
    const std::string t = base::TrimSpace(l);
    return t.empty() || t.starts_with("#");
  };
  // Upward to the line that opens the mapping (its list item's line, or the one above it).
  if (!own.item)
    for (size_t i = at; i-- > 0;) {
      if (blank(lines[i])) continue;
      const yamlLine y = readYAMLLine(lines[i]);
      if (!sibling(y)) break;
      if (sets(y)) return true;
      if (y.item) break;
    }
  for (size_t i = at + 1; i < lines.size(); ++i) {
    if (blank(lines[i])) continue;
    const yamlLine y = readYAMLLine(lines[i]);
    if (y.column < own.column || y.item) break;
    if (sibling(y) && sets(y)) return true;
  }
  return false;
}

// The lefthook configuration files vorn reads, in lefthook's order.
constexpr std::string_view kLefthookFiles[] = {"lefthook.yml", ".lefthook.yml", "lefthook.yaml",
                                               ".lefthook.yaml", "lefthook-local.yml"};

// The framework runs <hook>.legacy, when executable, before its own hooks: vorn's part is done
// there when it is vorn's script or holds the line.
std::string preCommitLegacyVORNPart(const std::string& hooksDir, std::string_view name) {
  const std::string legacy = preCommitLegacyPath(base::path::Join({hooksDir, std::string(name)}));
  auto text = readHookScript(legacy);
  if (!text || !platform::IsExecutable(legacy)) return {};
  if (!vornOwnedHook(name, *text) && !holdsForeignHookLine(name, *text)) return {};
  return legacy;
}

}  // namespace

std::string foreignHookVORNPart(const std::string& hooksDir, std::string_view name, std::string_view content,
                                const std::string& root) {
  const std::string path = base::path::Join({hooksDir, std::string(name)});
  if (holdsForeignHookLine(name, content)) return path;
  switch (foreignHookManager(content)) {
    case HookManager::Lefthook:
      // An entry for a hook whose input vorn reads runs vorn on nothing without use_stdin.
      for (std::string_view file : kLefthookFiles) {
        const auto lines = configLines(root, file);
        const long at = lineHolding(lines, "run:", LefthookRun(name));
        if (at >= 0 && (!ForeignHookReadsInput(name) || entryTakesInput(lines, static_cast<size_t>(at))))
          return base::path::Join({root, std::string(file)});
      }
      return {};
    case HookManager::PreCommit:
      if (std::string legacy = preCommitLegacyVORNPart(hooksDir, name); !legacy.empty()) return legacy;
      for (std::string_view file : {".pre-commit-config.yaml", ".pre-commit-config.yml"})
        if (configHolds(root, file, "entry:", PreCommitEntry(name)))
          return base::path::Join({root, std::string(file)});
      return {};
    default:
      break;
  }
  const std::string behind = huskyScriptBehind(hooksDir, name, content);
  if (behind.empty()) return {};
  auto script = readHookScript(behind);
  return script && holdsForeignHookLine(name, *script) ? behind : std::string();
}

std::string lefthookEntryWithoutInput(std::string_view name, const std::string& root) {
  if (!ForeignHookReadsInput(name)) return {};
  for (std::string_view file : kLefthookFiles) {
    const auto lines = configLines(root, file);
    const long at = lineHolding(lines, "run:", LefthookRun(name));
    if (at >= 0 && !entryTakesInput(lines, static_cast<size_t>(at)))
      return base::path::Join({root, std::string(file)});
  }
  return {};
}

std::string LefthookEntry(std::string_view name) {
  const std::string run = LefthookRun(name);
  if (run.empty()) return {};
  std::string entry = std::string(name) + ":\n  commands:\n    vorn:\n";
  if (ForeignHookReadsInput(name)) entry += "      use_stdin: true\n";
  return entry + "      run: " + run + "\n";
}

bool foreignHookDoesVORNPart(const std::string& hooksDir, std::string_view name, std::string_view content,
                             const std::string& root) {
  return !foreignHookVORNPart(hooksDir, name, content, root).empty();
}

}  // namespace vorn::hooks
