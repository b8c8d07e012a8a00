#include "storage/store_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vorn::storage {
namespace {

// The log's layout (SQLite's file format): a 32-byte header, then frames of a 24-byte header
// and one page.
constexpr size_t kLogHeader = 32;
constexpr size_t kFrameHeader = 24;
constexpr uint32_t kLogMagic = 0x377f0682;  // the low bit: checksums over big-endian words
constexpr uint32_t kLogVersion = 3007000;

uint32_t Big32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint32_t Little32(const unsigned char* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[0]};
}

// SQLite's cumulative log checksum over n bytes (a multiple of 8): the header's.
void Checksum(bool big, const unsigned char* data, size_t n, uint32_t& s0, uint32_t& s1) {
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint32_t x0 = big ? Big32(data + i) : Little32(data + i);
    const uint32_t x1 = big ? Big32(data + i + 4) : Little32(data + i + 4);
    s0 += x0 + s1;
    s1 += x1 + s0;
  }
}

bool ReadAt(int fd, unsigned char* into, size_t n, off_t at) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, into + got, n - got, at + static_cast<off_t>(got));
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// A SQLite varint at p (1 to 9 bytes) within end; false when it runs past end.
bool Varint(const unsigned char*& p, const unsigned char* end, uint64_t& v) {
  v = 0;
  for (int i = 0; i < 9; ++i) {
    if (p >= end) return false;
    const unsigned char b = *p++;
    if (i == 8) {
      v = (v << 8) | b;
      return true;
    }
    v = (v << 7) | (b & 0x7f);
    if (!(b & 0x80)) return true;
  }
  return true;
}

int64_t BigInt(const unsigned char* p, int n) {
  uint64_t v = (p[0] & 0x80) ? ~uint64_t{0} : 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

// The page size a database header names (1 stands for 65536); 0 when none is valid.
uint32_t PageSizeOf(uint32_t v) {
  if (v == 1) return 65536;
  if (v < 512 || v > 65536 || (v & (v - 1)) != 0) return 0;
  return v;
}

}  // namespace

std::optional<StoreStamp> ParseStampPage(std::string_view bytes) {
  const auto* page = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = page + bytes.size();
  // A table leaf of exactly one cell.
  if (bytes.size() < 512 || page[0] != 0x0d || (page[3] << 8 | page[4]) != 1) return std::nullopt;
  const size_t cell = static_cast<size_t>(page[8] << 8 | page[9]);
  if (cell < 10 || cell >= bytes.size()) return std::nullopt;
  const unsigned char* p = page + cell;
  uint64_t payload = 0, rowid = 0, header = 0;
  if (!Varint(p, end, payload) || !Varint(p, end, rowid) || rowid != 1) return std::nullopt;
  // The row is a few dozen bytes: all of it on the page.
  if (payload > 256 || payload > static_cast<uint64_t>(end - p)) return std::nullopt;
  const unsigned char* record = p;
  const unsigned char* record_end = p + payload;
  if (!Varint(p, record_end, header) || header > payload) return std::nullopt;
  const unsigned char* body = record + header;
  std::vector<uint64_t> types;
  while (p < body) {
    uint64_t t = 0;
    if (!Varint(p, body, t)) return std::nullopt;
    types.push_back(t);
  }
  // id (the rowid, stored as NULL), store_id, writes, token, prior.
  if (types.size() != 5 || types[0] != 0 || types[1] != 12 + 2 * 16 || types[3] != 12 + 2 * 8 ||
      (types[4] != 0 && types[4] != 12 + 2 * 8))
    return std::nullopt;
  static constexpr int kIntBytes[] = {0, 1, 2, 3, 4, 6, 8};
  StoreStamp stamp;
  const unsigned char* v = body;
  auto take = [&](size_t n) -> const unsigned char* {
    if (static_cast<size_t>(record_end - v) < n) return nullptr;
    const unsigned char* at = v;
    v += n;
    return at;
  };
  const unsigned char* id = take(16);
  if (!id) return std::nullopt;
  stamp.store_id.assign(reinterpret_cast<const char*>(id), 16);
  if (types[2] >= 1 && types[2] <= 6) {
    const unsigned char* n = take(static_cast<size_t>(kIntBytes[types[2]]));
    if (!n) return std::nullopt;
    stamp.writes = BigInt(n, kIntBytes[types[2]]);
  } else if (types[2] == 8 || types[2] == 9) {
    stamp.writes = static_cast<int64_t>(types[2] - 8);
  } else {
    return std::nullopt;
  }
  const unsigned char* token = take(8);
  if (!token) return std::nullopt;
  stamp.token.assign(reinterpret_cast<const char*>(token), 8);
  if (types[4] != 0) {
    const unsigned char* prior = take(8);
    if (!prior) return std::nullopt;
    stamp.prior = std::string(reinterpret_cast<const char*>(prior), 8);
  }
  return stamp;
}

LogFrames ReadLogFrames(const std::string& path, bool stamps, bool first_only) {
  LogFrames out;
  // Not blocking, not following a final link: a log SQLite could not use tells nothing here.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kLogHeader)) {
    ::close(fd);
    return out;
  }
  unsigned char head[kLogHeader];
  if (!ReadAt(fd, head, sizeof head, 0)) {
    ::close(fd);
    return out;
  }
  const uint32_t magic = Big32(head);
  const uint32_t page_size = Big32(head + 8);
  const bool big = (magic & 1) != 0;
  uint32_t s0 = 0, s1 = 0;
  Checksum(big, head, 24, s0, s1);
  if ((magic & ~1u) != kLogMagic || Big32(head + 4) != kLogVersion || PageSizeOf(page_size) != page_size ||
      page_size == 1 || s0 != Big32(head + 24) || s1 != Big32(head + 28)) {
    ::close(fd);
    return out;
  }
  out.header = true;
  out.page_size = page_size;

  // Frames in batches; the first frame that does not carry the header's salts ends the log's
  // current round, as in SQLite. Frame checksums are not summed (they would cost more than the
  // rest of an open): a torn frame at the end, which SQLite would not replay, can only add a
  // token that no file holds.
  const size_t frame = kFrameHeader + page_size;
  const size_t batch = std::max<size_t>(1, (256u << 10) / frame);
  std::vector<unsigned char> buf(batch * frame);
  std::vector<StoreStamp> pending;  // stamps of the write not yet committed
  off_t at = kLogHeader;
  int64_t index = 0;
  for (;;) {
    const off_t left = st.st_size - at;
    if (left < static_cast<off_t>(frame)) break;
    const size_t n = std::min<size_t>(batch, static_cast<size_t>(left / static_cast<off_t>(frame)));
    if (!ReadAt(fd, buf.data(), n * frame, at)) break;
    bool ended = false;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char* f = buf.data() + i * frame;
      const uint32_t pgno = Big32(f);
      if (pgno == 0 || std::memcmp(f + 8, head + 16, 8) != 0) {
        ended = true;
        break;
      }
      ++index;
      // Page 1 is the catalogue's, never the stamp's.
      if (stamps && pgno > 1) {
        auto stamp =
            ParseStampPage(std::string_view(reinterpret_cast<const char*>(f + kFrameHeader), page_size));
        if (stamp) pending.push_back(std::move(*stamp));
      }
      if (Big32(f + 4) != 0) {  // a commit: what came before it is replayed
        out.committed = index;
        for (auto& s : pending) out.stamps.push_back(std::move(s));
        pending.clear();
      }
      if (first_only) {
        ended = true;
        break;
      }
    }
    if (ended) break;
    at += static_cast<off_t>(n * frame);
  }
  // The first frame alone says a log is there to replay, its commit may come later.
  if (first_only && index > 0 && out.committed == 0) out.committed = index;
  ::close(fd);
  return out;
}

std::optional<StoreStamp> FileStamp(int fd, uint32_t stamp_page) {
  if (stamp_page < 2) return std::nullopt;
  unsigned char head[100];
  if (!ReadAt(fd, head, sizeof head, 0)) return std::nullopt;
  static constexpr char kMagic[] = "SQLite format 3";
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0) return std::nullopt;
  const uint32_t page_size = PageSizeOf(uint32_t{head[16]} << 8 | head[17]);
  if (page_size == 0) return std::nullopt;
  std::vector<unsigned char> page(page_size);
  if (!ReadAt(fd, page.data(), page_size, static_cast<off_t>(stamp_page - 1) * page_size))
    return std::nullopt;
  return ParseStampPage(std::string_view(reinterpret_cast<const char*>(page.data()), page_size));
}

}  // namespace vorn::storage
