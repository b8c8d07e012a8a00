#pragma once
// Lines of text as a line scanner cuts them: at "\n", with a "\r" before it dropped and a last
// line without "\n" kept. A line longer than the limit (its "\r" not counted) stops the reading
// with an error (of kind kTooLarge), so the memory held is bounded by the limit, never by the size
// of the input; a file reader may then read on past it.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::base::lines {

// "line longer than <max> bytes", the error of both readers.
Error TooLong(size_t max);

// Calls fn(line) for each line of data, in order.
template <class F>
Status ForEach(std::string_view data, size_t max, F&& fn) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    std::string_view line = data.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > max) return Fail(TooLong(max));
    fn(line);
    pos = end + 1;
  }
  return {};
}

// A file read line by line through a buffer that starts at 64 KiB and grows up to the limit.
class FileReader {
 public:
  // Only a regular file opens (files::RegularFile: a pipe or device is refused without
  // blocking), and it is read up to its size at the open. on_read, when given, sees every byte
  // read from the file, in order (e.g. for a hash).
  static Result<FileReader> Open(const std::string& path, size_t max,
                                 std::function<void(std::string_view)> on_read = {});
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&&) = delete;
  ~FileReader();

  // The next line (valid until the next call), nullopt at the end of the file.
  Result<std::optional<std::string_view>> Next();
  // After Next failed on a line over the limit: reads on through the end of that line, in the
  // buffer's room, so that Next gives the line after it.
  Status SkipLine();
  size_t BytesRead() const { return bytes_read_; }

 private:
  FileReader(int fd, std::string path, size_t max, size_t size,
             std::function<void(std::string_view)> on_read);
  Status fill();

  int fd_ = -1;
  std::string path_;
  size_t max_;
  std::function<void(std::string_view)> on_read_;
  std::string buf_;
  size_t start_ = 0, end_ = 0;
  size_t left_ = 0;  // bytes of the file not read yet
  bool eof_ = false;
  size_t bytes_read_ = 0;
};

}  // namespace vorn::base::lines
