/*
 * Undoes, piece by piece, what a retired background capture left on a machine.
 * cleanupLegacyAmbientCapture drives the work: launchd agent first, then the shell profiles, then
 * the launchd session variables, which are examined only if one of the first two steps found
 * something, and last the Codex config. A step that fails adds a warning and the next one still
 * runs. The edits themselves are plain functions on text or lines; thin file functions around them
 * resolve, read, and write back only when something changed. The two functions at the end turn the
 * collected result into terminal output.
 */
#include "cli/legacycapture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "base/files.h"
#include "base/strings.h"
#include "cli/init.h"
#include "cli/init_setup.h"
#include "platform/launchctl.h"
#include "platform/process.h"
#include "termstyle/termstyle.h"

namespace vorn::cli {

namespace ts = vorn::termstyle;

namespace {

// Both the plist file name and the launchctl target are built from this label, so the two stay in
// step.
constexpr std::string_view kLaunchAgentLabel = "dev.vorn.capture";
constexpr std::string_view kDefaultProxyAddr = "127.0.0.1:43123";
constexpr std::string_view kCodexProviderHeader = "[model_providers.vorn-openai]";
constexpr std::string_view kCodexProvider = "vorn-openai";

// Unset and blank both come back empty, so callers need only one test before they fall back to the
// default.
std::string proxyAddrFromEnv() {
  const char* v = std::getenv("VORN_PROXY_ADDR");
  return v ? base::TrimSpace(v) : std::string();
}

// Also true for an array-of-tables header such as [[name]]. Both ends are tested, so the opening
// line of a multi-line array, `["a",`, does not count.
bool isTableHeader(std::string_view trimmed) { return trimmed.starts_with("[") && trimmed.ends_with("]"); }

// The value after the first "=", trimmed, quotes dropped from both ends.
std::string assignmentValue(std::string_view trimmedLine) {
  size_t eq = trimmedLine.find('=');
  if (eq == std::string_view::npos) return {};
  std::string v = base::TrimSpace(trimmedLine.substr(eq + 1));
  v = base::TrimLeft(v, "\"'");
  return base::TrimRight(v, "\"'");
}

// The character after the key must be a space or "=", otherwise model_provider would also match a
// line that starts with model_providers. The size test comes first because it keeps that index in
// range.
bool startsWithKey(std::string_view trimmed, std::string_view key) {
  return trimmed.size() > key.size() && trimmed.starts_with(key) &&
         (trimmed[key.size()] == ' ' || trimmed[key.size()] == '=');
}

// Searches lines from `from` up to but not including `to`. The first line with the key decides; a
// missing key and an empty value look the same to the caller.
std::string valueInRange(const std::vector<std::string>& lines, size_t from, size_t to,
                         std::string_view key) {
  for (size_t i = from; i < to; i++) {
    std::string t = base::TrimSpace(lines[i]);
    if (startsWithKey(t, key)) return assignmentValue(t);
  }
  return {};
}

// Index of the first line that opens a table, or the line count.
size_t rootEnd(const std::vector<std::string>& lines) {
  // Keys below a table header belong to that table, so root lookups and root edits have to stop
  // here.
  for (size_t i = 0; i < lines.size(); i++) {
    if (base::TrimSpace(lines[i]).starts_with("[")) return i;
  }
  return lines.size();
}

// The authority's host and port of scheme://authority/..., empty when there is none.
std::string urlHost(std::string_view url) {
  size_t sep = url.find("://");
  // A separator at position 0 means an empty scheme, which must be turned away before scheme[0] is
  // read.
  if (sep == std::string_view::npos || sep == 0) return {};
  std::string_view scheme = url.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.find_first_of(" \t\r\n") != std::string_view::npos) return {};
  return std::string(authority);
}

// Every command in a repository runs the cleanup, `capture push` from git's hook too: a profile
// or config that is a pipe or a device (a link to /dev/null) holds no block of ours, and is
// never waited on; a folder in its place stays a failure.
Result<std::optional<std::string>> readLegacyFile(const std::string& path) {
  auto content = base::files::ReadRegularIfExists(path);
  // Success with an empty optional tells callers there is nothing to remove; they report
  // "unchanged" instead of an error.
  if (!content && content.error().Is(ErrorKind::kNotRegular) && !base::files::IsDir(path))
    return std::optional<std::string>();
  return content;
}

}  // namespace

std::string legacyLaunchAgentPath(const std::string& home) {
  return base::path::Join({home, "Library", "LaunchAgents", std::string(kLaunchAgentLabel).append(".plist")});
}

// The service target in launchd's per-user GUI domain, for example gui/501/dev.vorn.capture for
// user id 501.
std::string legacyLaunchAgentTarget() {
  return "gui/" + std::to_string(::getuid()) + "/" + std::string(kLaunchAgentLabel);
}

std::pair<std::string, std::string> legacyProxyBaseURLs() {
  std::string addr = proxyAddrFromEnv();
  if (addr.empty()) addr = kDefaultProxyAddr;
  return {"http://" + addr, "http://" + addr + "/v1"};
}

std::vector<std::string> legacyShellProfilePaths(const std::string& home) {
  return {base::path::Join({home, ".zshrc"}), base::path::Join({home, ".bashrc"})};
}

// Each pass cuts one block, from its start marker through its end marker, and searches again from
// the top, so several blocks all go. Every pass removes a start marker, which is what ends the
// loop.
std::string stripLegacyShellBlock(std::string_view in, bool* changed) {
  std::string text(in);
  bool cut = false;
  while (true) {
    size_t start = text.find(kLegacyBlockStart);
    if (start == std::string::npos) break;
    size_t end = text.find(kLegacyBlockEnd, start + kLegacyBlockStart.size());
    // Without an end marker nothing tells where the block stops, so the remaining text is left as
    // it is.
    if (end == std::string::npos) break;
    size_t stop = end + kLegacyBlockEnd.size();
    if (stop < text.size() && text[stop] == '\n') stop++;
    // Newlines at the end of the file shrink to one, and a missing one is added: "a\n", a block
    // and "b" become "a\nb\n". A file that held only the block becomes a single newline.
    text = base::TrimRight(text.substr(0, start) + text.substr(stop), "\n") + "\n";
    cut = true;
  }
  if (changed) *changed = cut;
  return text;
}

// True only after the shortened text was written. A missing file or one without a complete block
// gives false and is not rewritten.
Result<bool> removeLegacyShellBlockFromFile(const std::string& path) {
  auto file = base::files::ResolveUserFile(path);
  if (!file) return Fail(file.error());
  auto content = readLegacyFile(file->real);
  if (!content) return Fail(content.error());
  if (!*content) return false;
  bool changed = false;
  std::string text = stripLegacyShellBlock(**content, &changed);
  if (!changed) return false;
  if (auto st = base::files::WriteUserFile(*file, text, 0644); !st) return Fail(st.error());
  return true;
}

std::string legacyCodexConfigPath(const std::string& home) {
  return base::path::Join({home, ".codex", "config.toml"});
}

// The default address stays in the list even when VORN_PROXY_ADDR names another, so a config that
// points at the default is still recognised.
std::vector<std::string> legacyCodexProxyHosts() {
  std::vector<std::string> hosts{std::string(kDefaultProxyAddr)};
  std::string addr = proxyAddrFromEnv();
  if (!addr.empty() && addr != kDefaultProxyAddr) hosts.push_back(addr);
  return hosts;
}

std::string findLegacyTOMLRootStringValue(const std::vector<std::string>& lines, std::string_view key) {
  return valueInRange(lines, 0, rootEnd(lines), key);
}

std::string findLegacyTOMLTableStringValue(const std::vector<std::string>& lines, std::string_view header,
                                           std::string_view key) {
  for (size_t i = 0; i < lines.size(); i++) {
    if (base::TrimSpace(lines[i]) != header) continue;
    size_t end = i + 1;
    while (end < lines.size() && !isTableHeader(base::TrimSpace(lines[end]))) end++;
    // Only the first table with this header is searched; if the key is not in it, the result is
    // empty.
    return valueInRange(lines, i + 1, end, key);
  }
  return {};
}

bool legacyCodexHasProviderBlock(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    if (base::TrimSpace(l) == kCodexProviderHeader) return true;
  }
  return false;
}

bool legacyCodexBaseURLPointsAtProxy(std::string_view baseURL, const std::vector<std::string>& hosts) {
  std::string host = urlHost(baseURL);
  if (host.empty()) return false;
  for (const auto& h : hosts) {
    if (host == h) return true;
  }
  return false;
}

bool legacyCodexConfigPointsAtRetiredProxy(std::string_view text) {
  std::vector<std::string> lines = base::Split(text, "\n");
  // When the provider table exists, its base_url alone decides, so a table pointing at some other
  // host keeps both itself and the assignment. Without the table, a root model_provider that still
  // names it is enough.
  if (legacyCodexHasProviderBlock(lines)) {
    return legacyCodexBaseURLPointsAtProxy(
        findLegacyTOMLTableStringValue(lines, kCodexProviderHeader, "base_url"), legacyCodexProxyHosts());
  }
  return findLegacyTOMLRootStringValue(lines, "model_provider") == kCodexProvider;
}

bool removeLegacyCodexProviderAssignment(std::vector<std::string>& lines) {
  size_t end = rootEnd(lines);
  for (size_t i = 0; i < end; i++) {
    std::string t = base::TrimSpace(lines[i]);
    if (!t.starts_with("model_provider ") && !t.starts_with("model_provider=")) continue;
    if (assignmentValue(t) != kCodexProvider) continue;
    // Erasing shifts the lines and makes `end` stale, so the function returns at once.
    lines.erase(lines.begin() + static_cast<long>(i));
    return true;
  }
  return false;
}

bool removeLegacyCodexProviderBlock(std::vector<std::string>& lines) {
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); i++) {
    if (base::TrimSpace(lines[i]) == kCodexProviderHeader) {
      header = i;
      break;
    }
  }
  if (header == lines.size()) return false;
  size_t next = header + 1;
  while (next < lines.size() && !isTableHeader(base::TrimSpace(lines[next]))) next++;
  // Another table follows: the cut runs from the header up to that table, including blank lines
  // between them. Blank lines before the header stay and now separate the neighbours.
  if (next < lines.size()) {
    lines.erase(lines.begin() + static_cast<long>(header), lines.begin() + static_cast<long>(next));
    return true;
  }
  // The table ran to the end: drop the blank lines before it too, keep the file's last newline.
  bool finalNewline = lines.back().empty();
  // "a = 1\n\n[model_providers.vorn-openai]\nx = 2\n" splits into five lines with the header at
  // index 2. Start moves back to 1, one line is kept, and the empty last element is put back,
  // which joins to "a = 1\n".
  size_t start = header;
  while (start > 0 && base::TrimSpace(lines[start - 1]).empty()) start--;
  lines.resize(start);
  if (finalNewline) lines.emplace_back();
  return true;
}

std::pair<std::string, bool> revertLegacyCodexConfigText(std::string_view text) {
  std::vector<std::string> lines = base::Split(text, "\n");
  bool assignment = removeLegacyCodexProviderAssignment(lines);
  // Run as its own statement so that the table is removed whether or not an assignment was found.
  bool block = removeLegacyCodexProviderBlock(lines);
  if (!assignment && !block) return {std::string(text), false};
  return {base::Join(lines, "\n"), true};
}

Result<bool> revertLegacyCodexConfigFile(const std::string& path) {
  auto file = base::files::ResolveUserFile(path);
  if (!file) return Fail(file.error());
  auto content = readLegacyFile(file->real);
  if (!content) return Fail(content.error());
  if (!*content) return false;
  // The removal functions do not look at base_url, so this test is what keeps a provider table for
  // another host from being deleted.
  if (!legacyCodexConfigPointsAtRetiredProxy(**content)) return false;
  auto [text, changed] = revertLegacyCodexConfigText(**content);
  if (!changed) return false;
  // Tested before the backup is made; otherwise a config that cannot be written would gain another
  // backup file on each run.
  if (auto st = base::files::CheckWritable(*file); !st) return Fail(Wrap("write codex config", st.error()));
  std::string backup = path + ".vorn-backup-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  // The original bytes must be saved before the config is replaced. If that fails, the config
  // stays untouched.
  if (auto st = base::files::WriteAtomic(backup, **content, 0600); !st) {
    return Fail(Wrap("write codex config backup", st.error()));
  }
  if (auto st = base::files::WriteUserFile(*file, text, 0600); !st)
    return Fail(Wrap("write codex config", st.error()));
  return true;
}

Result<std::string> execLegacyRunner(const Context& ctx, const std::string& name,
                                     const std::vector<std::string>& args) {
  if (name == "launchctl") return platform::launchctl::Run(ctx.stop, args);
  platform::RunOptions opts;
  opts.merge_stderr = true;
  opts.stop = ctx.stop;
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::Run(argv, opts);
  if (!r) return Fail(r.error());
  // A program that ran but failed becomes an error such as "exit status 3" or "signal: 9"; its
  // output is dropped.
  if (!r->ok())
    return Fail(r->signal ? "signal: " + std::to_string(r->signal)
                          : "exit status " + std::to_string(r->exit_code));
  return std::move(r->out);
}

legacyCleanupResult cleanupLegacyAmbientCapture(const Context& ctx, const legacyRunner& runner) {
  legacyCleanupResult res;
  auto home = base::files::UserHomeDir();
  // Every path below hangs off the home folder, so without one the result is empty and carries no
  // warning.
  if (!home) return res;
  // Calling an empty std::function throws, so the default runner is put in its place first.
  const legacyRunner run = runner ? runner : legacyRunner(execLegacyRunner);

  const std::string agent = legacyLaunchAgentPath(*home);
  struct stat st {};
  const bool agentExisted = ::stat(agent.c_str(), &st) == 0;
  if (agentExisted) {
    // An agent launchd does not know is already stopped; removing its file is what counts.
    (void)run(ctx, "launchctl", {"bootout", legacyLaunchAgentTarget()});
    // ENOENT means the file went away after the stat, which counts as cleaned.
    if (::unlink(agent.c_str()) != 0 && errno != ENOENT) {
      res.Warnings.push_back("remove legacy LaunchAgent " + agent + ": " +
                             base::files::PathError("remove", agent, errno).message);
    } else {
      res.CleanedLaunchAgent = true;
    }
  }

  for (const auto& profile : legacyShellProfilePaths(*home)) {
    auto changed = removeLegacyShellBlockFromFile(profile);
    if (!changed)
      res.Warnings.push_back("remove vorn ambient capture block from " + profile + ": " +
                             changed.error().message);
    else if (*changed)
      res.CleanedShellBlocks = true;
  }

  // The session variables are only looked at while their agent or profile block goes away.
  if (agentExisted || res.CleanedShellBlocks) {
    // The condition uses agentExisted, not CleanedLaunchAgent, so the variables are cleared even
    // when the plist could not be deleted.
    auto [anthropic, openai] = legacyProxyBaseURLs();
    for (const auto& [name, url] : {std::pair{std::string("ANTHROPIC_BASE_URL"), anthropic},
                                    std::pair{std::string("OPENAI_BASE_URL"), openai}}) {
      auto value = run(ctx, "launchctl", {"getenv", name});
      // A variable is unset only if it holds exactly the proxy's URL; any other value stays. A
      // failed getenv is passed over without a warning.
      if (!value || base::TrimSpace(*value) != url) continue;
      if (auto unset = run(ctx, "launchctl", {"unsetenv", name}); !unset)
        res.Warnings.push_back("launchctl unsetenv " + name + ": " + unset.error().message);
      else
        res.CleanedEnv = true;
    }
  }

  // Runs whatever the earlier steps found, since the Codex config can be left over on its own.
  const std::string codex = legacyCodexConfigPath(*home);
  auto reverted = revertLegacyCodexConfigFile(codex);
  if (!reverted)
    res.Warnings.push_back("revert legacy codex proxy config " + codex + ": " + reverted.error().message);
  else if (*reverted)
    res.CleanedCodexConfig = true;
  return res;
}

void cleanupLegacyAmbientCaptureQuiet(const Context& ctx, std::ostream& errOut) {
  for (const auto& w : cleanupLegacyAmbientCapture(ctx).Warnings) {
    errOut << ts::LabelWarning("Legacy capture cleanup", w) << "\n";
  }
}

void cleanupLegacyAmbientCaptureFromInit(const Context& ctx, Command& cmd, bool quiet) {
  legacyCleanupResult res = cleanupLegacyAmbientCapture(ctx);
  for (const auto& w : res.Warnings) cmd.ErrOrStderr() << ts::LabelWarning("Legacy capture", w) << "\n";
  // Quiet holds back only the success lines; the warnings above have already gone to standard
  // error.
  if (quiet) return;
  if (res.CleanedLaunchAgent || res.CleanedShellBlocks || res.CleanedEnv) {
    cmd.OutOrStdout() << ts::LabelValue("Legacy capture",
                                        "removed retired background capture service (dev.vorn.capture)")
                      << "\n";
  }
  if (res.CleanedCodexConfig) {
    cmd.OutOrStdout()
        << ts::LabelValue(
               "Legacy capture",
               "reverted ~/.codex/config.toml routing through the retired proxy (backup saved beside it)")
        << "\n";
  }
}

}  // namespace vorn::cli
