#include "support/run_vorn.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "platform/process.h"

namespace vorn::test {
namespace fs = std::filesystem;

namespace {

// One folder of argv[0] symlinks per test process, removed at exit.
struct LinkDir {
  std::string path;
  std::mutex mu;
  ~LinkDir() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

LinkDir& Links() {
  static LinkDir dir;
  return dir;
}

}  // namespace

const std::string& VornBinary() {
  static const std::string path = [] {
    std::error_code ec;
    auto abs = fs::absolute(VORN_TEST_BINARY, ec);
    return ec ? std::string(VORN_TEST_BINARY) : abs.string();
  }();
  return path;
}

bool VornBinaryUnderTempDir() {
  std::vector<std::string> roots = {"/tmp", "/var/tmp"};
  if (const char* t = std::getenv("TMPDIR"); t && *t) roots.emplace_back(t);
  const std::string& bin = VornBinary();
  for (auto root : roots) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (bin.rfind(root + "/", 0) == 0) return true;
  }
  return false;
}

std::string EmbeddedVornPath() { return VornBinaryUnderTempDir() ? "vorn" : VornBinary(); }

std::string VornBinaryAs(const std::string& name) {
  auto& links = Links();
  std::lock_guard lock(links.mu);
  if (links.path.empty()) {
    char tmpl[] = "/tmp/vorn-argv0-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      ADD_FAILURE() << "mkdtemp for argv0 links failed";
      return VornBinary();
    }
    links.path = tmpl;
  }
  std::string link = links.path + "/" + name;
  std::error_code ec;
  if (!fs::is_symlink(link, ec)) fs::create_symlink(VornBinary(), link, ec);
  if (ec) ADD_FAILURE() << "symlink " << link << ": " << ec.message();
  return link;
}

VornResult RunVorn(const std::vector<std::string>& args, const RunVornOptions& opts) {
  std::vector<std::string> argv;
  std::string peak_file;
  if (opts.peak_rss_kb) {
    char tmpl[] = "/tmp/vorn-peak-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    peak_file = tmpl;
    argv = {VORN_TEST_PEAK_RSS, peak_file};
  }
  if (opts.file_permissions_apply && ::geteuid() == 0) {
    argv.insert(argv.end(), {"setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"});
  }
  argv.push_back(opts.argv0.empty() ? VornBinary() : VornBinaryAs(opts.argv0));
  argv.insert(argv.end(), args.begin(), args.end());
  platform::RunOptions ro;
  ro.cwd = opts.cwd;
  ro.stdin_data = opts.stdin_data;
  ro.env_set = opts.env;
  ro.env_unset = opts.env_unset;
  ro.timeout = opts.timeout;
  VornResult res;
  auto r = platform::Run(argv, ro);
  if (!r) {
    res.err = r.error().text();
    return res;
  }
  res.out = std::move(r->out);
  res.err = std::move(r->err);
  res.timed_out = r->timed_out;
  res.status = r->signal ? 128 + r->signal : r->exit_code;
  if (opts.peak_rss_kb) {
    *opts.peak_rss_kb = -1;
    if (FILE* f = std::fopen(peak_file.c_str(), "r")) {
      if (std::fscanf(f, "%ld", opts.peak_rss_kb) != 1) *opts.peak_rss_kb = -1;
      std::fclose(f);
    }
    ::unlink(peak_file.c_str());
  }
  return res;
}

}  // namespace vorn::test
