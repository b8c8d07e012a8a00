/*
 * Turns the review brief and its nested records into JSON. Each record type has one constant table
 * that pairs keys with members, and the ToJSON overloads only hand a record to its table. Larger
 * tables take smaller ones as arguments: snippets, modules, tool results and quality hints go into
 * the static snapshot, which goes into the brief with the hints, context, sources and rubric. A
 * key changed in a small table therefore changes the output of the records that contain it too.
 */
#include "codereview/report/review_brief.h"

#include "base/json_fields.h"

namespace vorn::codereview {

namespace {

using base::json::Always;
using base::json::DeclareWritten;
using base::json::NullEmpty;
using base::json::OmitEmpty;

// The tables are constants used by later ones, so a nested record's table has to come before the
// table that names it.
constexpr auto kDiffSnippet =
    DeclareWritten<DiffSnippet>(Always("file", &DiffSnippet::File), Always("diff", &DiffSnippet::Diff));

// The two counts are marked Always, so a module without tests still shows its zero; only the
// reason may be left out.
constexpr auto kModuleSummary = DeclareWritten<ModuleSummary>(
    Always("path", &ModuleSummary::Path), Always("go_files", &ModuleSummary::GoFiles),
    Always("test_files", &ModuleSummary::TestFiles), OmitEmpty("reason", &ModuleSummary::Reason));

constexpr auto kReviewHint =
    DeclareWritten<ReviewHint>(Always("kind", &ReviewHint::Kind), Always("title", &ReviewHint::Title),
                               OmitEmpty("modules", &ReviewHint::Modules), Always("why", &ReviewHint::Why));

constexpr auto kRubric = DeclareWritten<ArchitectureRubric>(
    Always("goal", &ArchitectureRubric::Goal), Always("questions", &ArchitectureRubric::Questions),
    Always("reject", &ArchitectureRubric::Reject), Always("output", &ArchitectureRubric::Output));

constexpr auto kSourceBrief = DeclareWritten<SourceBrief>(Always("id", &SourceBrief::ID),
                                                          OmitEmpty("publisher", &SourceBrief::Publisher),
                                                          Always("scopes", &SourceBrief::Scopes));

// exit_code is marked Always because 0 is a meaningful result: leaving it out would make a tool
// that succeeded look like one without a result. The output, the skipped flag and the reason are
// optional.
constexpr auto kStaticToolResult = DeclareWritten<StaticToolResult>(
    Always("name", &StaticToolResult::Name), Always("command", &StaticToolResult::Command),
    Always("exit_code", &StaticToolResult::ExitCode), OmitEmpty("output", &StaticToolResult::Output),
    OmitEmpty("skipped", &StaticToolResult::Skipped), OmitEmpty("reason", &StaticToolResult::Reason));

// The key for Changed is "changed_line", so the JSON name cannot be worked out from the member
// name here.
constexpr auto kCodeQualityHint = DeclareWritten<CodeQualityHint>(
    Always("kind", &CodeQualityHint::Kind), Always("file", &CodeQualityHint::File),
    Always("line", &CodeQualityHint::Line), Always("text", &CodeQualityHint::Text),
    Always("reason", &CodeQualityHint::Reason), OmitEmpty("changed_line", &CodeQualityHint::Changed));

// Only kind, ref and text are in every snippet. The remaining keys describe its origin and depend
// on what is known, so a reader has to cope with any of them missing.
constexpr auto kContextSnippet = DeclareWritten<ContextSnippet>(
    Always("kind", &ContextSnippet::Kind), Always("ref", &ContextSnippet::Ref),
    Always("text", &ContextSnippet::Text), OmitEmpty("source", &ContextSnippet::Source),
    OmitEmpty("source_label", &ContextSnippet::SourceLabel),
    OmitEmpty("publisher", &ContextSnippet::Publisher), OmitEmpty("title", &ContextSnippet::Title),
    OmitEmpty("url", &ContextSnippet::URL), OmitEmpty("file", &ContextSnippet::File),
    OmitEmpty("start_line", &ContextSnippet::StartLine), OmitEmpty("end_line", &ContextSnippet::EndLine),
    OmitEmpty("commit", &ContextSnippet::Commit), OmitEmpty("session_id", &ContextSnippet::SessionID),
    OmitEmpty("request_id", &ContextSnippet::RequestID),
    OmitEmpty("response_id", &ContextSnippet::ResponseID),
    OmitEmpty("chunk_hash", &ContextSnippet::ChunkHash));

// Some keys differ from their members: ToolResults is written as "static_tool_results" and
// CodeQuality as "code_quality_hints". modules uses NullEmpty, unlike the lists around it, so
// switching it to Always or OmitEmpty would change what a reader sees for an empty list.
constexpr auto kStaticSnapshot = DeclareWritten<StaticSnapshot>(
    Always("file_count", &StaticSnapshot::FileCount),
    Always("test_file_count", &StaticSnapshot::TestFileCount),
    Always("dependency_files", &StaticSnapshot::DependencyFiles), Always("docs", &StaticSnapshot::Docs),
    OmitEmpty("adr_files", &StaticSnapshot::ADRFiles),
    NullEmpty("modules", &StaticSnapshot::Modules, kModuleSummary),
    Always("changed_files", &StaticSnapshot::ChangedFiles),
    OmitEmpty("review_range", &StaticSnapshot::ReviewRange),
    OmitEmpty("diff_snippets", &StaticSnapshot::DiffSnippets, kDiffSnippet),
    OmitEmpty("static_tool_results", &StaticSnapshot::ToolResults, kStaticToolResult),
    OmitEmpty("code_quality_hints", &StaticSnapshot::CodeQuality, kCodeQualityHint));

// The static snapshot nests as a whole under "static". Triage, the source refs and the evidence
// are given without a table, so their layout is not decided in this one.
constexpr auto kReviewBrief = DeclareWritten<ReviewBrief>(
    Always("repo_root", &ReviewBrief::RepoRoot), Always("scope", &ReviewBrief::Scope),
    Always("depth", &ReviewBrief::Depth), Always("review_profile", &ReviewBrief::ReviewProfile),
    OmitEmpty("focus", &ReviewBrief::Focus), OmitEmpty("review_prompt", &ReviewBrief::ReviewPrompt),
    Always("triage", &ReviewBrief::Triage), Always("static", &ReviewBrief::Static, kStaticSnapshot),
    NullEmpty("hints", &ReviewBrief::Hints, kReviewHint),
    Always("context", &ReviewBrief::Context, kContextSnippet),
    OmitEmpty("source_refs", &ReviewBrief::SourceRefs),
    Always("source_catalog", &ReviewBrief::SourceCatalog, kSourceBrief),
    Always("rubric", &ReviewBrief::Rubric, kRubric), OmitEmpty("evidence", &ReviewBrief::Evidence));

}  // namespace

// A record written alone and the same record inside a brief go through the same table, so both
// have the same shape. The tables are private to this source file, which makes these overloads the
// way in for other code.
OJson ToJSON(const DiffSnippet& d) { return kDiffSnippet.Write(d); }
OJson ToJSON(const ModuleSummary& m) { return kModuleSummary.Write(m); }
OJson ToJSON(const ReviewHint& h) { return kReviewHint.Write(h); }
OJson ToJSON(const ArchitectureRubric& r) { return kRubric.Write(r); }
OJson ToJSON(const SourceBrief& s) { return kSourceBrief.Write(s); }
OJson ToJSON(const StaticToolResult& r) { return kStaticToolResult.Write(r); }
OJson ToJSON(const CodeQualityHint& h) { return kCodeQualityHint.Write(h); }
OJson ToJSON(const ContextSnippet& s) { return kContextSnippet.Write(s); }
OJson ToJSON(const StaticSnapshot& s) { return kStaticSnapshot.Write(s); }
OJson ToJSON(const ReviewBrief& b) { return kReviewBrief.Write(b); }

}  // namespace vorn::codereview
