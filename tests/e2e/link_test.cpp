// Hooks start the executable on every commit: libraries only some commands need are loaded on
// first use, never linked.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace {

bool OnPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

TEST(Link, ExecutableDoesNotLinkLibcurlOrLibsecret) {
  if (!OnPath("ldd")) GTEST_SKIP() << "ldd not found";
  std::string cmd = std::string("ldd '") + VORN_TEST_BINARY + "' 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;) out.append(buf, n);
  int rc = pclose(f);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find("libcurl"), std::string::npos) << out;
  EXPECT_EQ(out.find("libsecret"), std::string::npos) << out;
  // A sanity check that ldd listed anything at all.
  EXPECT_NE(out.find("libc.so"), std::string::npos) << out;
}

}  // namespace
