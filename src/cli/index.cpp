/*
 * Defines the hidden `index` command, which runs the semantic indexer over one repository and
 * reports the outcome. The run finds the root, fills the options from the flags and the stored
 * upload record, and hands both to IndexRepository, which fills a result struct. That result is
 * then printed as JSON or as labelled lines, or not at all. Progress goes to the error stream, so
 * standard output holds only the final report.
 */
#include <ostream>

#include "auth/upload.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "semantic/repo_index.h"
#include "termstyle/termstyle.h"
#include "vcs/service.h"

namespace vorn::cli {
namespace {

namespace ts = termstyle;

// The work tree that holds the working directory (git alone, no database), else the working
// directory itself.
Result<std::string> indexRepoRoot(const Context& ctx) {
  auto cwd = base::files::Getwd();
  if (!cwd) return Fail(cwd.error());
  // A failed lookup is not passed on: it falls back to the working directory, as does an empty
  // work tree root. Only an unreadable working directory is an error.
  auto paths = vcs::NewService().ResolveGitPaths(ctx.stop, *cwd);
  if (paths && !paths->WorktreeRoot.empty()) return paths->WorktreeRoot;
  return *cwd;
}

// The keys are spelled like the struct's fields, so renaming one changes what readers of `--json`
// see.
Result<std::string> resultJSON(const semantic::RepoIndexResult& r) {
  base::json::OJson j = base::json::OJson::object();
  j["Namespace"] = r.Namespace;
  j["RepoFullName"] = r.RepoFullName;
  j["RepoRoot"] = r.RepoRoot;
  j["CommitID"] = r.CommitID;
  j["BranchName"] = r.BranchName;
  j["FilesScanned"] = r.FilesScanned;
  j["FilesIndexed"] = r.FilesIndexed;
  j["FilesSkipped"] = r.FilesSkipped;
  j["FilesRemoved"] = r.FilesRemoved;
  j["ChunksTotal"] = r.ChunksTotal;
  j["ChunksUpserted"] = r.ChunksUpserted;
  j["ChunksDeleted"] = r.ChunksDeleted;
  j["BytesScanned"] = r.BytesScanned;
  j["BytesEmbedded"] = r.BytesEmbedded;
  j["EmbedBatches"] = r.EmbedBatches;
  // A bare tick count with no unit beside it: changing the duration type of the field would
  // silently change this number's scale.
  j["Duration"] = r.Duration.count();
  j["FullRebuild"] = r.FullRebuild;
  return base::json::EncodeFile(j);
}

}  // namespace

std::unique_ptr<Command> newIndexCommand(const Context& ctx) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "index";
  cmd->short_desc = "Index this repository's source for review retrieval";
  cmd->hidden = true;
  cmd->args = ArgsRule::NoArgs();
  auto& f = cmd->Flags();
  f.Bool("full", false, "re-embed every file, ignoring the incremental manifest");
  f.Bool("json", false, "emit the index result as JSON");
  f.Bool("quiet", false, "suppress output");
  f.Int("concurrency", 0, "parallel embed/upload batches (0 = default)");
  f.String("namespace", "", "override the TurboPuffer namespace");
  // ctx is captured by value because the lambda runs after this function has returned.
  cmd->run = [ctx](Command& c, const Args&) -> Status {
    const bool json = c.Flags().GetBool("json").value_or(false);
    const bool quiet = c.Flags().GetBool("quiet").value_or(false);
    auto root = indexRepoRoot(ctx);
    if (!root) return Fail(root.error());

    semantic::RepoIndexOptions opts;
    opts.RepoRoot = *root;
    // Indexing goes on without a stored upload record; OrgID then keeps its default.
    if (auto upload = auth::LoadUpload()) opts.OrgID = upload->OrgID;
    opts.Namespace = c.Flags().GetString("namespace").value_or("");
    opts.Full = c.Flags().GetBool("full").value_or(false);
    opts.Concurrency = static_cast<int>(c.Flags().GetInt("concurrency").value_or(0));
    // With --quiet or --json, Logf stays unset and no progress lines are written.
    if (!quiet && !json) {
      // The lambda copies this pointer, so it depends on the stream's lifetime and not on that of
      // the local variable.
      std::ostream* err = &c.ErrOrStderr();
      opts.Logf = [err](const std::string& line) { *err << ts::Muted(line) << "\n" << std::flush; };
    }
    semantic::RepoIndexResult result;
    // A failure returns before anything is written to standard output, so a caller of `--json`
    // gets no partial document.
    if (auto st = semantic::IndexRepository(ctx.stop, opts, result); !st) return st;

    std::ostream& out = c.OutOrStdout();
    // Tested before quiet, so `--json --quiet` still prints the document.
    if (json) {
      auto text = resultJSON(result);
      if (!text) return Fail(text.error());
      out << *text;
      return {};
    }
    if (quiet) return {};
    out << ts::LabelValue("Namespace", result.Namespace) << "\n";
    // A blank full name, which would leave the label empty, is replaced by the root path.
    out << ts::LabelValue("Repository",
                          base::IsBlank(result.RepoFullName) ? result.RepoRoot : result.RepoFullName)
        << "\n";
    // FilesSkipped is shown as "unchanged": 12 scanned, 3 indexed and 9 skipped reads "12 scanned,
    // 3 indexed, 9 unchanged, 0 removed".
    out << ts::LabelValue("Files", std::to_string(result.FilesScanned) + " scanned, " +
                                       std::to_string(result.FilesIndexed) + " indexed, " +
                                       std::to_string(result.FilesSkipped) + " unchanged, " +
                                       std::to_string(result.FilesRemoved) + " removed")
        << "\n";
    out << ts::LabelValue("Chunks", std::to_string(result.ChunksTotal) + " total, " +
                                        std::to_string(result.ChunksUpserted) + " uploaded, " +
                                        std::to_string(result.ChunksDeleted) + " deleted")
        << "\n";
    out << ts::LabelValue("Embedded", std::to_string(result.BytesEmbedded) + " bytes in " +
                                          std::to_string(result.EmbedBatches) + " batches")
        << "\n";
    out << ts::LabelValue("Duration", semantic::compactDuration(result.Duration)) << "\n";
    // Added after the counts, not in place of them, so a run with nothing to do still shows its
    // totals.
    if (result.UpToDate()) out << ts::Success("Index already up to date.") << "\n";
    return {};
  };
  return cmd;
}

}  // namespace vorn::cli
