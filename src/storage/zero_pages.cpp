#include "storage/zero_pages.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstring>
#include <mutex>

namespace vorn::storage {
namespace {

// A streamed payload is staged as a blob of zeros of its length, then written over in the same
// transaction (SQLite builds a record in memory whole unless its last value is such a blob). The
// zero pages outgrow the page cache, so SQLite appends them to the log only to write each again
// where it stands: the payload's pages twice. Past the frame being appended the log holds
// nothing anyone reads (a later frame of the same log generation does not exist yet, and older
// ones are ignored), so a zero page there is left a hole, which reads as zeros, as the write
// would have left it. Everything else passes through unchanged.
constexpr int kFrameHeaderBytes = 24;  // the write-ahead log's frame header, fixed by its format

struct ZeroFile {
  sqlite3_file base;
  sqlite3_file* real = nullptr;  // the default layer's file, stored right after this struct
  bool wal = false;
  sqlite3_int64 headerEnd = -1;  // where the last write ended, when it was a frame header
};

constexpr size_t kRealOffset = (sizeof(ZeroFile) + alignof(std::max_align_t) - 1) /
                               alignof(std::max_align_t) * alignof(std::max_align_t);

sqlite3_vfs* gRoot = nullptr;

ZeroFile* Z(sqlite3_file* f) { return reinterpret_cast<ZeroFile*>(f); }
const sqlite3_io_methods* M(ZeroFile* f) { return f->real->pMethods; }

// An overflow page of a zero blob: the next page's number in its first four bytes, then zeros.
constexpr int kOverflowLink = 4;
bool ZeroOverflowPage(const void* buf, int n) {
  const auto* p = static_cast<const unsigned char*>(buf) + kOverflowLink;
  const int rest = n - kOverflowLink;
  return n >= 512 && p[0] == 0 && std::memcmp(p, p + 1, static_cast<size_t>(rest - 1)) == 0;
}

int Close(sqlite3_file* file) { return M(Z(file))->xClose(Z(file)->real); }
int Read(sqlite3_file* file, void* buf, int n, sqlite3_int64 off) {
  return M(Z(file))->xRead(Z(file)->real, buf, n, off);
}

int Write(sqlite3_file* file, const void* buf, int n, sqlite3_int64 off) {
  ZeroFile* f = Z(file);
  if (!f->wal) return M(f)->xWrite(f->real, buf, n, off);
  // A frame's page follows its header at once, at the end of the frames; a page written over
  // in place, or a header rewritten for its checksum, comes without one.
  const bool appendedZeros = off == f->headerEnd && ZeroOverflowPage(buf, n);
  f->headerEnd = n == kFrameHeaderBytes ? off + n : -1;
  if (appendedZeros) {
    sqlite3_int64 size = 0;
    if (int rc = M(f)->xFileSize(f->real, &size); rc != SQLITE_OK) return rc;
    // What stands past the header is an older generation's, read by no one.
    if (size > off)
      if (int rc = M(f)->xTruncate(f->real, off); rc != SQLITE_OK) return rc;
    static constexpr unsigned char kNoLink[kOverflowLink] = {};
    if (std::memcmp(buf, kNoLink, kOverflowLink) != 0)
      if (int rc = M(f)->xWrite(f->real, buf, kOverflowLink, off); rc != SQLITE_OK) return rc;
    // The file is this long at once, the page a hole: any reader of the frame, another process
    // or a recovery after a kill, finds it whole, as after the write it stands for.
    return M(f)->xTruncate(f->real, off + n);
  }
  return M(f)->xWrite(f->real, buf, n, off);
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  ZeroFile* f = Z(file);
  f->headerEnd = -1;
  return M(f)->xTruncate(f->real, size);
}

int Sync(sqlite3_file* file, int flags) { return M(Z(file))->xSync(Z(file)->real, flags); }
int FileSize(sqlite3_file* file, sqlite3_int64* size) { return M(Z(file))->xFileSize(Z(file)->real, size); }

int Lock(sqlite3_file* file, int level) { return M(Z(file))->xLock(Z(file)->real, level); }
int Unlock(sqlite3_file* file, int level) { return M(Z(file))->xUnlock(Z(file)->real, level); }
int CheckReservedLock(sqlite3_file* file, int* out) {
  return M(Z(file))->xCheckReservedLock(Z(file)->real, out);
}
int FileControl(sqlite3_file* file, int op, void* arg) {
  return M(Z(file))->xFileControl(Z(file)->real, op, arg);
}
int SectorSize(sqlite3_file* file) { return M(Z(file))->xSectorSize(Z(file)->real); }
int DeviceCharacteristics(sqlite3_file* file) { return M(Z(file))->xDeviceCharacteristics(Z(file)->real); }
int ShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return M(Z(file))->xShmMap(Z(file)->real, page, size, extend, out);
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return M(Z(file))->xShmLock(Z(file)->real, offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) { M(Z(file))->xShmBarrier(Z(file)->real); }
int ShmUnmap(sqlite3_file* file, int deleteFlag) { return M(Z(file))->xShmUnmap(Z(file)->real, deleteFlag); }
int Fetch(sqlite3_file* file, sqlite3_int64 off, int n, void** out) {
  return M(Z(file))->xFetch(Z(file)->real, off, n, out);
}
int Unfetch(sqlite3_file* file, sqlite3_int64 off, void* p) {
  return M(Z(file))->xUnfetch(Z(file)->real, off, p);
}

// The default layer's files are of version 3 (shared memory and memory maps) on every system
// this runs on; a file of an older version gets these methods only as far as it has them.
constexpr sqlite3_io_methods kMethods[4] = {
    {},
    {1, Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl,
     SectorSize, DeviceCharacteristics},
    {2, Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl,
     SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap},
    {3, Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl,
     SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap, Fetch, Unfetch},
};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  ZeroFile* f = Z(file);
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  f->wal = (flags & SQLITE_OPEN_WAL) != 0;
  f->headerEnd = -1;
  int rc = gRoot->xOpen(gRoot, name, f->real, flags, outFlags);
  // SQLite closes a file only when its methods are set.
  const sqlite3_io_methods* real = f->real->pMethods;
  file->pMethods = real ? &kMethods[real->iVersion < 1   ? 1
                                    : real->iVersion > 3 ? 3
                                                         : real->iVersion]
                        : nullptr;
  return rc;
}

}  // namespace

const char* ZeroPagesVFS() {
  static sqlite3_vfs vfs;
  static const char* name = [] {
    gRoot = sqlite3_vfs_find(nullptr);
    if (!gRoot) return static_cast<const char*>(nullptr);
    vfs = *gRoot;  // every other method is the default layer's, which reads nothing of its own
    vfs.pNext = nullptr;
    vfs.szOsFile = static_cast<int>(kRealOffset) + gRoot->szOsFile;
    vfs.zName = "vorn-zero-pages";
    vfs.xOpen = Open;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return static_cast<const char*>(nullptr);
    return vfs.zName;
  }();
  return name;
}

}  // namespace vorn::storage
