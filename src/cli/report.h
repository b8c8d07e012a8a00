#pragma once
// Support reports: version, platform, ids, the current repository, the outbox's last error and
// the tails of the newest local logs, redacted, sent to the cloud service.
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/context.h"
#include "cloud/wire.h"

namespace vorn::cli {

inline constexpr size_t reportLogByteLimit = 32768;
inline constexpr size_t reportLogFileLimit = 5;

// Masks every token, key, password and authorization value that the support report knows of.
std::string redactReportText(std::string_view text);

Result<cloud::ReportLogResult> sendSupportReport(const Context& ctx,
                                                 const std::vector<cloud::ReportLogFile>& attachments);
cloud::ReportLogRequest buildReportLogRequest(const Context& ctx);
// The tails of the five newest regular *.log files of <home>/logs, redacted.
std::vector<cloud::ReportLogFile> recentVORNLogs();
// At most the last limit bytes of a regular file.
Result<std::string> tailFile(const std::string& path, size_t limit);
// The text without terminal escapes, trimmed and redacted; none when nothing is left.
std::optional<cloud::ReportLogFile> supportAttachment(std::string_view name, std::string_view text);
// Every string value of the document redacted; keys, numbers, flags and the shape stay.
base::json::OJson redactReportValues(base::json::OJson value);
// The document with its values redacted, written with two-space indentation.
std::optional<cloud::ReportLogFile> supportJSONAttachment(std::string_view name,
                                                          const base::json::OJson& document);
void printSupportReportResult(std::ostream& out, std::string_view id, std::string_view url);
// "id" always, "url" when not empty.
base::json::OJson ToJSON(const cloud::ReportLogResult& result);

}  // namespace vorn::cli
