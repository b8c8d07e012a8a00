#pragma once
// Whether the write-ahead log beside vorn.db continues that file. Every transaction that changes
// rows carries the store's stamp: the store's id, a count of its writes, a random token for this
// write and the token of the write before. The file alone holds the stamp of the last write
// copied into it; the log holds the stamp of each write it kept. A log continues the file when
// the file's stamp is the one its first write followed, or one of its own (a checkpoint that
// stopped part way). Both are read as bytes, the log frame by frame as SQLite's recovery reads
// it: nothing here opens either file for writing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::storage {

// The table of the stamp, one row, and the statement every stamped write runs.
inline constexpr std::string_view kStampTable = "store_stamp";
inline constexpr std::string_view kStampStatement =
    "INSERT INTO store_stamp (id, store_id, writes, token, prior) VALUES (1, randomblob(16), 1, "
    "randomblob(8), NULL) ON CONFLICT(id) DO UPDATE SET writes = writes + 1, prior = token, "
    "token = excluded.token";

struct StoreStamp {
  std::string store_id;              // 16 bytes, drawn when the store made its first stamped write
  int64_t writes = 0;                // stamped writes so far
  std::string token;                 // 8 bytes, drawn for this write
  std::optional<std::string> prior;  // the write before's token; none for the first
};

// The stamp held by a page of the stamp table (its root, a leaf of one row); none for a page
// that is anything else.
std::optional<StoreStamp> ParseStampPage(std::string_view page);

// What the log at path holds as SQLite would replay it: the frames of its current round (those
// that carry its header's salts) up to its last commit, and the stamps among them, in the order
// written. A stamp is taken from whichever page holds it: a VACUUM in the log moves the stamp
// table, so the log's own pages say where each of its writes put it.
struct LogFrames {
  bool header = false;     // a log header SQLite accepts
  uint32_t page_size = 0;  // of the log's pages
  int64_t committed = 0;   // frames up to its last commit
  std::vector<StoreStamp> stamps;
};
// stamps false looks for none. first_only: stop after the first valid frame (whether a log
// would be replayed at all). A file that is missing, not a regular file or shorter than a
// header gives an empty result.
LogFrames ReadLogFrames(const std::string& path, bool stamps, bool first_only = false);

// The stamp the database file behind fd holds at stamp_page, read from the file alone.
std::optional<StoreStamp> FileStamp(int fd, uint32_t stamp_page);

}  // namespace vorn::storage
