/*
 * Reads a file line by line through one buffer, where [start_, end_) holds the bytes read but not
 * yet handed out. Next looks for a newline there and calls fill when it finds none; fill moves the
 * pending bytes to the front, grows a full buffer and reads once more. A failure on a long line
 * leaves start_ at that line, which is where SkipLine takes up.
 */
#include "base/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace vorn::base::lines {

Error TooLong(size_t max) {
  return Err("line longer than " + std::to_string(max) + " bytes", ErrorKind::kTooLarge);
}

Result<FileReader> FileReader::Open(const std::string& path, size_t max,
                                    std::function<void(std::string_view)> on_read) {
  auto file = files::RegularFile::Open(path);
  if (!file) return Fail(file.error());
  size_t size = static_cast<size_t>(file->Size());
  return FileReader(file->Release(), path, max, size, std::move(on_read));
}

FileReader::FileReader(int fd, std::string path, size_t max, size_t size,
                       std::function<void(std::string_view)> on_read)
    : fd_(fd), path_(std::move(path)), max_(max), on_read_(std::move(on_read)), left_(size) {
  // Room for the longest line and its "\r\n", and no more than the file holds.
  buf_.resize(std::min({size_t{64 * 1024}, max + 2, size + 1}));
}

FileReader::FileReader(FileReader&& o) noexcept
    : fd_(o.fd_),
      path_(std::move(o.path_)),
      max_(o.max_),
      on_read_(std::move(o.on_read_)),
      buf_(std::move(o.buf_)),
      start_(o.start_),
      end_(o.end_),
      left_(o.left_),
      eof_(o.eof_),
      bytes_read_(o.bytes_read_) {
  // The destructor closes a descriptor that is not negative, so the moved-from reader must give
  // its own up or the file would be closed twice.
  o.fd_ = -1;
}

FileReader::~FileReader() {
  if (fd_ >= 0) close(fd_);
}

Status FileReader::fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Next comes here with at most max_ + 1 bytes pending, so a cap of max_ + 2 still leaves room
  // for one. A read of zero bytes would return 0 and pass for the end of the file.
  if (end_ == buf_.size()) buf_.resize(std::min({buf_.size() * 2, max_ + 2, end_ + left_ + 1}));
  while (true) {
    if (left_ == 0) {
      eof_ = true;
      return {};
    }
    // The bound left_ keeps out bytes appended to the file after the open.
    ssize_t n = read(fd_, buf_.data() + end_, std::min(buf_.size() - end_, left_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(files::PathError("read", path_, errno));
    }
    if (n == 0) {
      eof_ = true;
    } else {
      if (on_read_) on_read_(std::string_view(buf_.data() + end_, static_cast<size_t>(n)));
      end_ += static_cast<size_t>(n);
      left_ -= static_cast<size_t>(n);
      bytes_read_ += static_cast<size_t>(n);
    }
    return {};
  }
}

Result<std::optional<std::string_view>> FileReader::Next() {
  size_t searched = start_;
  while (true) {
    const char* base = buf_.data();
    const void* nl = std::memchr(base + searched, '\n', end_ - searched);
    if (nl) {
      size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
      std::string_view line(base + start_, at - start_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > max_) return Fail(TooLong(max_));
      start_ = at + 1;
      return line;
    }
    // A line of the limit may still be followed by its "\r\n".
    size_t pending = end_ - start_;
    // With a limit of 4, "abcd\r" may yet prove a whole line, while "abcde" is already too long.
    if (pending > max_ + 1 || (pending == max_ + 1 && base[end_ - 1] != '\r')) return Fail(TooLong(max_));
    if (eof_) {
      // An empty file, or one that ends in a newline, gives no extra empty line.
      if (start_ == end_) return std::optional<std::string_view>();
      std::string_view line(base + start_, end_ - start_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > max_) return Fail(TooLong(max_));
      start_ = end_;
      return line;
    }
    if (auto st = fill(); !st) return Fail(st.error());
    // fill may have moved the pending bytes, so the offset is worked out anew; they hold no
    // newline and are not searched twice.
    searched = start_ + pending;
  }
}

Status FileReader::SkipLine() {
  while (true) {
    const char* base = buf_.data();
    const void* nl = std::memchr(base + start_, '\n', end_ - start_);
    if (nl) {
      start_ = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
      return {};
    }
    // What is read of the line is dropped: the room it took holds the next read.
    start_ = end_;
    if (eof_) return {};
    if (auto st = fill(); !st) return st;
  }
}

}  // namespace vorn::base::lines
