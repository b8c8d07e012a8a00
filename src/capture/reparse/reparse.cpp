#include "capture/reparse/reparse.h"

#include "base/strings.h"
#include "capture/inventory.h"
#include "capture/orchestrator/orchestrator.h"

namespace vorn::capture::reparse {

vorn::Result<Result> Run(storage::CaptureStager* stager, const std::string& repoRoot,
                         telemetry::Client* telemetry) {
  if (!stager) return Fail("capture stager required");
  auto rows = stager->RawSessions();
  if (!rows) return Fail(rows.error());
  InventoryCollector inventory;
  Result res;
  for (auto& row : *rows) {
    if (row.RawBlob.empty()) continue;
    std::string sourcePath = row.SourcePath;
    if (sourcePath.empty()) sourcePath = base::path::Join({"raw", row.SessionID + ".jsonl"});
    int64_t bad = 0;
    auto events = orchestrator::ParseRawBytes(row.Tool, sourcePath, row.RawBlob, repoRoot, &inventory, bad);
    if (!events) {
      res.Errors++;
      continue;
    }
    bool redacted = true;
    for (auto& ev : *events) redacted = redacted && orchestrator::RedactEvent(ev).has_value();
    if (!redacted) {
      res.Errors++;
      continue;
    }
    auto payload = orchestrator::EncodeStagedSession({row.SessionID, row.Tool, std::move(*events)});
    if (!payload) {
      res.Errors++;
      continue;
    }
    row.PayloadJSON = std::move(*payload);
    row.BadLines = bad;
    row.RawBlob.clear();
    if (stager->StageSession(row))
      res.Updated++;
    else
      res.Errors++;
  }
  std::unique_ptr<telemetry::Client> fromEnv;
  if (!telemetry) {
    fromEnv = telemetry::NewFromEnv();
    telemetry = fromEnv.get();
  }
  orchestrator::EmitSchemaDrift(*telemetry, inventory);
  res.Sessions = static_cast<int64_t>(rows->size());
  return res;
}

}  // namespace vorn::capture::reparse
