/*
 * Registers the MCP server with agent programs, offers workflow text for AGENTS.md and merges
 * Claude transcript hooks. initSetupFromCommand turns a command into options for runInitRepoSetup,
 * which resolves the two program paths, passes them to registerMCPClients and then asks about
 * AGENTS.md. Only a failure to resolve vorn's own paths fails that run; later trouble becomes a
 * warning, or silence when quiet. installClaudeCaptureHooks is a separate entry that shares
 * agentVORNPath. Agent programs do their own registering through child processes, while Codex's
 * config file is edited directly.
 */
#include "cli/init_setup.h"

#include <sys/stat.h>

#include <iostream>

#include "base/files.h"
#include "base/strings.h"
#include "capture/claudehooks/claudehooks.h"
#include "cli/init.h"
#include "hooks/hooks.h"
#include "platform/process.h"
#include "termstyle/termstyle.h"

namespace vorn::cli {

namespace ts = vorn::termstyle;

namespace {

// offerInitAgentsMD recognises an earlier addition by searching for kAgentsMDMarker, so an edit
// here must keep that marker in the text, or each later init would offer the block again.
constexpr std::string_view kAgentsMD =
    "# Agents\n"
    "\n"
    "Version control: plain Git. Once `vorn init` installs the hooks, VORN records and publishes "
    "automatically "
    "\u2014 there is no VORN save verb.\n"
    "\n"
    "Default flow:\n"
    "- Run `git add` to stage the files for this revision.\n"
    "- Run `git commit -m \"...\"` to save. A VORN hook records the commit as a reviewable revision.\n"
    "- Run plain `git push` to publish. The VORN pre-push hook captures the session and publishes code "
    "changes, "
    "sessions, and VORN metadata to VORN Cloud automatically \u2014 do not run `vorn push` or `vorn capture "
    "push` "
    "yourself; they bypass the hook.\n"
    "- Open PRs with `gh pr create` (or the GitHub UI). Do not seed a `## Summary` in the PR body \u2014 "
    "leave human "
    "notes only; VORN Cloud appends the rich summary below once the PR exists.\n"
    "- To amend, use `git commit --amend` and preserve the VORN revision trailer in the message.\n"
    "\n"
    "For AI review, run the `vorn_review` MCP tool (or the `vorn review` CLI) on the current change.\n";

// Serves both as the header written to the Codex config and as the text searched for to detect an
// existing entry, so the two cannot drift apart.
constexpr std::string_view kCodexTable = "[mcp_servers.vorn]";
constexpr std::string_view kMCPProgram = "vorn-mcp";

struct mcpClient {
  const char* name;     // as reported on the MCP line
  const char* program;  // on the search path
};
// Each program here must accept `mcp add <name> -- <command...>`, because registerMCPClients
// builds one argument list for them all.
constexpr mcpClient kMCPClients[] = {{"Cursor", "cursor"}, {"Claude Code", "claude"}};

// The timeout is tested first, so a run that timed out reads "signal: killed" whatever signal or
// exit code is also recorded. A plain exit with code 2 gives "exit status 2".
std::string exitText(const platform::RunResult& r) {
  if (r.timed_out) return "signal: killed";
  if (r.signal) return "signal: " + std::to_string(r.signal);
  return "exit status " + std::to_string(r.exit_code);
}

// stat follows links, so a link to a file counts and a dangling one does not. Execute permission
// is not tested.
bool isFileNotDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::ostream& outOf(const initSetupOptions& o) { return o.Out ? *o.Out : std::cout; }
std::ostream& errOf(const initSetupOptions& o) { return o.Err ? *o.Err : std::cerr; }

}  // namespace

std::string_view agentsMDBlock() { return kAgentsMD; }

// An empty path from the hooks module becomes the bare name "vorn", leaving the lookup to the
// search path when the agent starts the server. Errors pass through unchanged.
Result<std::string> agentVORNPath() {
  auto path = hooks::installVORNPath();
  if (!path) return path;
  if (path->empty()) return std::string("vorn");
  return path;
}

// Agent settings outlive this run, so a path in a temporary place is replaced by the bare program
// name, to be found on the search path at launch.
std::string agentMCPPath(const std::string& mcpPath) {
  return hooks::isTemporaryPath(mcpPath) ? std::string(kMCPProgram) : mcpPath;
}

// Going through env puts the variable into the server's environment without relying on a client's
// own syntax for it. With /opt/bin/vorn and /opt/bin/vorn-mcp the command is `env
// VORN_BINARY=/opt/bin/vorn /opt/bin/vorn-mcp`.
std::vector<std::string> mcpLaunchCommand(const std::string& vornPath, const std::string& mcpPath) {
  return {"env", "VORN_BINARY=" + vornPath, mcpPath};
}

// The order is the folder of vornPath, the search path, then ~/.local/bin. Looking beside the
// executable first pairs the server with the vorn installed next to it, even if another copy is on
// the search path.
Result<std::string> resolveMCPBinary(const std::string& vornPath) {
  if (!vornPath.empty()) {
    std::string beside = base::path::Join({base::path::Dir(vornPath), kMCPProgram});
    if (isFileNotDir(beside)) return beside;
  }
  if (auto found = platform::LookPath(std::string(kMCPProgram))) return *found;
  if (auto home = base::files::UserHomeDir()) {
    std::string local = base::path::Join({*home, ".local", "bin", kMCPProgram});
    if (isFileNotDir(local)) return local;
  }
  return Fail("vorn-mcp not found; install VORN CLI package first");
}

// A non-zero exit sets status but keeps the output in out, which registerMCPClients needs to read
// the reason for a refusal. If the process could not be run at all, out stays empty.
combinedOutput runCombined(const Context& ctx, const std::string& name,
                           const std::vector<std::string>& args) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::RunOptions opts;
  opts.merge_stderr = true;
  opts.drop_exported_key = true;
  opts.stop = ctx.stop;
  combinedOutput res;
  auto r = platform::Run(argv, opts);
  if (!r) {
    res.status = Fail(r.error());
    return res;
  }
  res.out = std::move(r->out);
  if (!r->ok()) res.status = Fail(exitText(*r));
  return res;
}

// Clients that are not on the search path are passed over silently. The names returned cover new
// registrations and, for the listed clients, ones that already existed; a Codex error is kept
// apart in codex so that it does not hide the others.
mcpRegistration registerMCPClients(const Context& ctx, const std::string& vornPath,
                                   const std::string& mcpPath) {
  mcpRegistration reg;
  // The "--" ends the client's own options, so what follows is taken as the server's command line.
  std::vector<std::string> args{"mcp", "add", "vorn", "--"};
  for (auto& a : mcpLaunchCommand(vornPath, mcpPath)) args.push_back(a);

  for (const auto& client : kMCPClients) {
    auto program = platform::LookPath(client.program);
    if (!program) continue;
    std::vector<std::string> argv{*program};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::RunOptions opts;
    opts.drop_exported_key = true;  // agents get the user's own key, never the one vorn exported
    opts.stop = ctx.stop;
    auto first = platform::Run(argv, opts);
    if (first && first->ok()) {
      reg.names.emplace_back(client.name);
      continue;
    }
    // A second run tells an earlier registration ("already exists") apart from a failure.
    combinedOutput again = runCombined(ctx, *program, args);
    // Only a failed run is searched, and in lower case, so "Already exists" matches too.
    if (!again.status && base::ToLower(again.out).find("already") != std::string::npos) {
      reg.names.emplace_back(client.name);
    }
  }

  // False means there was no config file or the table was already in it; Codex is then left out of
  // the names without an error.
  auto merged = mergeCodexMCPServer(vornPath, mcpPath);
  if (!merged)
    reg.codex = Fail(merged.error());
  else if (*merged)
    reg.names.emplace_back("Codex");
  return reg;
}

std::string tomlBasicString(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // C1 control characters (U+0080 to U+009F).
      unsigned char c1 = static_cast<unsigned char>(s[++i]);
      out += "\\u00";
      out += hex[c1 >> 4];
      out += hex[c1 & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Returns true only when the entry was written. A missing config is not created, and an existing
// table is left alone, even if it names other paths.
Result<bool> mergeCodexMCPServer(const std::string& vornPath, const std::string& mcpPath) {
  auto home = base::files::UserHomeDir();
  if (!home) return Fail(home.error());
  // A link (dotfiles) is written through to the file it names.
  auto file = base::files::ResolveUserFile(base::path::Join({*home, ".codex", "config.toml"}));
  if (!file) return Fail(file.error());
  auto content = base::files::ReadRegularIfExists(file->real);
  if (!content) return Fail(content.error());
  if (!*content) return false;
  if ((*content)->find(kCodexTable) != std::string::npos) return false;
  std::string text = **content;
  // A file without a final newline would otherwise have the table header joined to its last line.
  text += "\n";
  text += kCodexTable;
  text += "\n";
  text += "command = \"env\"\n";
  text += "args = [" + tomlBasicString("VORN_BINARY=" + vornPath) + ", " + tomlBasicString(mcpPath) + "]\n";
  if (auto st = base::files::WriteUserFile(*file, text, 0644); !st) return Fail(st.error());
  return true;
}

namespace {

// AGENTS.md is the repository's: a link is followed only while it stays inside the repository.
Result<base::files::UserFile> agentsMDFile(const std::string& repoRoot) {
  return base::files::ResolveUserFile(base::path::Join({repoRoot, "AGENTS.md"}), repoRoot);
}

}  // namespace

// The whole file is rewritten from existing, so the caller must pass the current content or lose
// the rest. Outer whitespace is trimmed and one blank line separates old from new; an empty file
// starts directly with the block.
Result<bool> appendAgentsMDSnippet(const std::string& repoRoot, std::string_view existing) {
  auto file = agentsMDFile(repoRoot);
  if (!file) return Fail(file.error());
  std::string text = base::TrimSpace(existing);
  if (!text.empty()) text += "\n\n";
  text += base::TrimSpace(kAgentsMD) + "\n";
  if (auto st = base::files::WriteUserFile(*file, text, 0644); !st) return Fail(st.error());
  return true;
}

// Quiet never prompts or writes, though errors in resolving or reading the file are still
// returned.
Status offerInitAgentsMD(const initSetupOptions& opts) {
  auto file = agentsMDFile(opts.RepoRoot);
  if (!file) return Fail(file.error());
  auto content = base::files::ReadRegularIfExists(file->real);
  if (!content) return Fail(content.error());
  std::string existing = content->value_or("");
  std::ostream& out = outOf(opts);

  if (existing.find(kAgentsMDMarker) != std::string::npos) {
    if (!opts.Quiet)
      out << ts::LabelValue("AGENTS.md", ts::Success("ok") + ": VORN instructions already present") << "\n";
    return {};
  }
  if (opts.Quiet) return {};
  // No question about a file that could not take the answer.
  if (auto st = base::files::CheckWritable(*file); !st) return st;

  out << ts::Muted("Add VORN workflow instructions to AGENTS.md? [Y/n]") << " " << std::flush;
  std::istream& in = opts.In ? *opts.In : std::cin;
  std::string line;
  std::getline(in, line);
  // End of input is an answer (what was read, possibly nothing); any other failure is not.
  if (in.bad()) return Fail("read AGENTS.md answer: input error");

  std::string answer = base::ToLower(base::TrimSpace(line));
  // An empty answer means yes, matching the capital Y in the prompt, so end of input without text
  // also adds the block. Anything but "", "y" or "yes" declines.
  if (!answer.empty() && answer != "y" && answer != "yes") {
    out << ts::LabelValue("AGENTS.md", ts::Muted("skipped")) << "\n";
    return {};
  }
  auto written = appendAgentsMDSnippet(opts.RepoRoot, existing);
  if (!written) return Fail(written.error());
  out << ts::LabelValue("AGENTS.md", ts::Success("ok") + ": added VORN workflow instructions") << "\n";
  return {};
}

Status runInitRepoSetup(const initSetupOptions& opts) {
  auto exe = hooks::executablePath();
  if (!exe) return Fail(exe.error());
  auto vorn = agentVORNPath();
  if (!vorn) return Fail(vorn.error());

  // The server is looked for beside the running executable, while the path handed to agents is the
  // one from agentVORNPath, which may be a bare name with no folder to search.
  if (auto mcp = resolveMCPBinary(*exe); mcp) {
    mcpRegistration reg = registerMCPClients(Context{}, *vorn, agentMCPPath(*mcp));
    if (!opts.Quiet) {
      if (!reg.names.empty())
        outOf(opts) << ts::LabelValue("MCP", ts::Success("ok") + ": " + base::Join(reg.names, ", ")) << "\n";
      else
        outOf(opts) << ts::LabelValue("MCP", ts::Muted("skipped (no supported agent CLI found)")) << "\n";
      if (!reg.codex) errOf(opts) << stderrText(ts::LabelWarning("MCP", reg.codex.error().message)) << "\n";
    }
  } else if (!opts.Quiet) {
    errOf(opts) << stderrText(ts::LabelWarning("MCP", mcp.error().message)) << "\n";
  }

  // A cancelled offer is not worth a warning, and no failure here undoes the registrations already
  // made.
  if (auto st = offerInitAgentsMD(opts); !st && !opts.Quiet && !st.error().IsCancelled()) {
    errOf(opts) << stderrText(ts::LabelWarning("AGENTS.md", st.error().message)) << "\n";
  }
  return {};
}

// ---- the front ends init calls ----

Status installClaudeCaptureHooks(Command& cmd, const std::string& root, bool quiet) {
  auto vorn = agentVORNPath();
  if (!vorn) return Fail(vorn.error());
  if (auto st = capture::claudehooks::MergeSettings(root, *vorn); !st) return st;
  if (!quiet) {
    cmd.OutOrStdout() << ts::LabelValue("Claude hooks",
                                        ts::Success("ok") + ": Stop/SessionEnd transcript capture")
                      << "\n";
  }
  return {};
}

// Out stays null when quiet, which is harmless because every line printed to it is behind a Quiet
// check.
Status initSetupFromCommand(Command& cmd, const std::string& root, bool quiet) {
  initSetupOptions opts;
  opts.RepoRoot = root;
  opts.Quiet = quiet;
  if (!quiet) {
    opts.In = &std::cin;
    opts.Out = &cmd.OutOrStdout();
  }
  opts.Err = &cmd.ErrOrStderr();
  return runInitRepoSetup(opts);
}

}  // namespace vorn::cli
