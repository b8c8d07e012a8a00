/*
 * Shadows real programs with logging shell scripts by putting a fresh temporary folder first in
 * PATH. Each script appends its arguments to a log file beside it, ended by control characters,
 * and the readers split that file again on demand. PATH belongs to the whole process, so objects
 * with overlapping lifetimes must be destroyed in reverse order of creation.
 */
#include "support/fake_bin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorn::test {
namespace fs = std::filesystem;

namespace {
// Unit and record separators: arguments may hold blanks and newlines.
constexpr char kArgEnd = '\037';
constexpr char kCallEnd = '\036';
}  // namespace

FakeBin::FakeBin() {
  char tmpl[] = "/tmp/vorn-fakebin-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  dir_ = tmpl;
  const char* path = ::getenv("PATH");
  if (path) old_path_ = path;
  // With PATH unset or empty no colon is added, because an empty entry would mean the current
  // directory.
  std::string next = dir_ + (path && *path ? ":" + std::string(path) : "");
  ::setenv("PATH", next.c_str(), 1);
}

FakeBin::~FakeBin() {
  // An unset PATH and an empty one are told apart, so each is restored as it was.
  if (old_path_)
    ::setenv("PATH", old_path_->c_str(), 1);
  else
    ::unsetenv("PATH");
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string FakeBin::Add(const std::string& name, const std::string& script_body) {
  std::string path = dir_ + "/" + name;
  {
    // The inner scope closes the file before anyone can run it; a script still open for writing
    // may fail to start.
    std::ofstream f(path, std::ios::trunc);
    // Command substitution strips trailing newlines, but the closing \036 comes last, so an
    // argument that ends in a newline survives.
    f << "#!/bin/sh\n"
      // The call is logged with one write, so calls made at the same time do not interleave.
      << "vorn_call=$(for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\036')\n"
      << "printf '%s' \"$vorn_call\" >> '" << LogPath(name) << "'\n"
      << script_body << "\n";
    if (!f) ADD_FAILURE() << "write " << path;
  }
  std::error_code ec;
  fs::permissions(path,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  if (ec) ADD_FAILURE() << "chmod " << path << ": " << ec.message();
  return path;
}

std::vector<std::vector<std::string>> FakeBin::Calls(const std::string& name) const {
  // A program that was never called has no log, which reads as an empty string and gives no calls.
  std::ifstream f(LogPath(name), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string raw = ss.str();
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> cur;
  std::string arg;
  // Arguments "a b" and "" are logged as a b\037\037\036 and come back as two entries; a call
  // without arguments is a lone \036 and gives an empty list.
  for (char c : raw) {
    if (c == kArgEnd) {
      cur.push_back(std::move(arg));
      arg.clear();
    } else if (c == kCallEnd) {
      calls.push_back(std::move(cur));
      cur.clear();
    } else {
      arg.push_back(c);
    }
  }
  return calls;
}

std::string FakeBin::Log(const std::string& name) const {
  std::string out;
  for (const auto& call : Calls(name)) {
    for (size_t i = 0; i < call.size(); ++i) out += (i ? " " : "") + call[i];
    out += "\n";
  }
  return out;
}

}  // namespace vorn::test
