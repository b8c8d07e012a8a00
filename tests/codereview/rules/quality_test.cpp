// Code-quality line hints: the per-language line tests, their order, the cap and the reads.
#include "codereview/rules/quality.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "capture/redact/redact.h"
#include "codereview/context/checkout_context.h"
#include "support/files.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

using Strings = std::vector<std::string>;

// The kind of the one hint a single line of a file named `name` gives, or "".
std::string kindOf(const std::string& root, const std::string& name, const std::string& content) {
  test::WriteFile(root + "/" + name, content);
  auto hints = qualityHintsForFile(root, name);
  std::string last;
  for (const auto& h : hints) last = h.Kind;
  return last;
}

class QualityTest : public ::testing::Test {
 protected:
  test::TempHome home;
  std::string root = home.Root() + "/repo";
};

TEST_F(QualityTest, LineRulesPerLanguage) {
  struct Case {
    std::string file, content, want;
  } cases[] = {
      {"a.go", "cmd := exec.Command(\"bash\", \"-c\", \"select * from t\" + x)\n", "shell_injection"},
      {"a.go", "cmd := exec.Command(\"git\", \"status\")\n", ""},
      {"a.ts", "execSync(cmd)\n", "shell_injection"},
      {"a.ts", "await ready\nconst b = readFileSync(p)\n", "async_blocking"},
      {"a.ts", "const b = readFileSync(p)\n", ""},
      {"a.jsx", "<div dangerouslySetInnerHTML={x} />\n", "unsafe_html"},
      {"a.py", "async def f():\n    time.sleep(1)\n", "async_blocking"},
      {"a.py", "def f():\n    time.sleep(1)\n", ""},
      {"a.py", "subprocess.run(c, shell=True)\n", "shell_injection"},
      {"a.py", "q = f\"SELECT * FROM t WHERE id={x}\"\n", "sql_interpolation"},
      {"A.JAVA", "Runtime.getRuntime().exec(cmd);\n", "shell_injection"},
      {"a.java", "new ProcessBuilder(\"sh\");\n", ""},
      {"a.java", "st.executeQuery(\"select a from t where b=\" + b);\n", "sql_interpolation"},
      {"a.c", "system(cmd);\n", "shell_injection"},
      {"a.c", "strcpy(dst, src);\n", "unsafe_buffer"},
      {"a.rs", "let v = x.unwrap();\n", "panic"},
      {"a.rs", "strcpy(dst, src);\n", ""},
      {"a.go", "password := \"hunter22\"\n", "hardcoded_secret"},
      {"a.go", "password := \"\"\n", ""},
      {"a.go", "// password := \"hunter22\"\n", ""},
      {"a.go", "re := regexp.MustCompile(\"^a+$\")\n", ""},
      {"a.go", "re := regexp.MustCompile(pattern)\n", ""},
      {"a.go", "re := regexp.Compile( `x`)\n", ""},
      {"a.go", "_ = db.Close()\n", ""},
      {"a.go", "_ = doThing()\n", "ignored_result"},
      {"a.go", "v, _ := strconv.Atoi(s)\n", "ignored_result"},
      {"a.go", "time.Sleep(time.Second)\n", "sleep_polling"},
      {"a.go", "log.Printf(\"x\")\n", "direct_logging"},
      {"a.go", "panic(err)\n", "panic"},
      {"q.sql", "-- token = 'abcdefgh'\n", ""},
      {"q.sql", "select * from t where token = 'abcdefgh';\n", "hardcoded_secret"},
      {"q.sql", "select * from t where id = ' + x;\n", ""},
      {"a.md", "password = \"hunter22\"\n", ""},
      {"Makefile", "password = \"hunter22\"\n", ""},
      {"a.cpp", "    * sprintf(buf, fmt)\n", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kindOf(root, c.file, c.content), c.want) << c.file << ": " << c.content;
}

// A call name inside a longer identifier calls something else.
// Every row of the line rules is whole, and each language it lists has a line that reaches it: a
// row that an earlier one shadows, or a language its test never answers for, fails here, and so
// does a new row without a line below.
TEST_F(QualityTest, EveryLineRuleIsWholeAndReachableInEachOfItsLanguages) {
  struct Sample {
    std::string kind, lang, content;
  };
  const std::string secret = "token = \"abcdefgh\"\n";
  const Sample samples[] = {
      {"shell_injection", "c", "system(cmd);\n"},
      {"shell_injection", "cpp", "system(cmd);\n"},
      {"shell_injection", "rust", "system(cmd);\n"},
      {"shell_injection", "go", "exec.Command(\"bash\", \"-c\", x)\n"},
      {"shell_injection", "java", "Runtime.getRuntime().exec(cmd);\n"},
      {"shell_injection", "python", "os.system(cmd)\n"},
      {"shell_injection", "javascript", "execSync(cmd)\n"},
      {"shell_injection", "typescript", "execSync(cmd)\n"},
      {"unsafe_html", "java", "label.setEscapeModelStrings(false);\n"},
      {"unsafe_html", "python", "return Markup(x)\n"},
      {"unsafe_html", "javascript", "el.innerHTML = x\n"},
      {"unsafe_html", "typescript", "el.innerHTML = x\n"},
      {"sql_interpolation", "c", "sprintf(q, \"select * from t where id = %d\", id);\n"},
      {"sql_interpolation", "cpp", "snprintf(q, n, \"delete from t where id = %d\", id);\n"},
      {"sql_interpolation", "rust", "let q = format!(\"select * from t where id = {}\", id);\n"},
      {"sql_interpolation", "go", "q := fmt.Sprintf(\"select * from t where id = %d\", id)\n"},
      {"sql_interpolation", "java", "stmt.executeQuery(\"select * from t where id = \" + id);\n"},
      {"sql_interpolation", "python", "q = f\"select * from t where id = {id}\"\n"},
      {"sql_interpolation", "javascript", "const q = `select * from t where id = ${id}`\n"},
      {"sql_interpolation", "typescript", "const q = \"update t set a = \" + a\n"},
      {"unsafe_regex", "python", "rx = re.compile(pattern)\n"},
      {"unsafe_regex", "javascript", "const rx = new RegExp(pattern)\n"},
      {"unsafe_regex", "typescript", "const rx = new RegExp(query.q, 'i')\n"},
      {"unsafe_regex", "java", "Pattern p = Pattern.compile(userPattern);\n"},
      {"unsafe_regex", "cpp", "std::regex re(pattern);\n"},
      {"hardcoded_secret", "c", secret},
      {"hardcoded_secret", "cpp", secret},
      {"hardcoded_secret", "go", secret},
      {"hardcoded_secret", "java", secret},
      {"hardcoded_secret", "javascript", secret},
      {"hardcoded_secret", "typescript", secret},
      {"hardcoded_secret", "python", secret},
      {"hardcoded_secret", "rust", secret},
      {"hardcoded_secret", "sql", secret},
      {"ignored_result", "go", "_ = doThing()\n"},
      {"sleep_polling", "go", "time.Sleep(time.Second)\n"},
      {"direct_logging", "go", "log.Printf(\"n=%d\", n)\n"},
      {"panic", "go", "panic(err)\n"},
      {"panic", "rust", "let v = x.unwrap();\n"},
      {"unsafe_buffer", "c", "strcpy(dst, src);\n"},
      {"unsafe_buffer", "cpp", "strcat(dst, src);\n"},
      {"async_blocking", "python", "async def f():\n    time.sleep(1)\n"},
      {"async_blocking", "javascript", "await x\nconst b = readFileSync(p)\n"},
      {"async_blocking", "typescript", "await x\nconst b = readFileSync(p)\n"},
  };
  const std::pair<std::string, std::string> extensions[] = {
      {"c", ".c"},           {"cpp", ".cpp"},   {"go", ".go"},   {"java", ".java"}, {"javascript", ".js"},
      {"typescript", ".ts"}, {"python", ".py"}, {"rust", ".rs"}, {"sql", ".sql"},
  };
  const auto languages = qualityLanguages();
  ASSERT_EQ(languages.size(), std::size(extensions));
  for (const auto& [lang, ext] : extensions) EXPECT_EQ(qualityLanguage("f" + ext), lang);

  int file = 0;
  for (const auto& rule : lineRules()) {
    SCOPED_TRACE(std::string(rule.kind));
    EXPECT_FALSE(rule.reason.empty());
    ASSERT_NE(rule.matches, nullptr);
    EXPECT_NE(rule.languages, 0u);
    // 5 is the rank of a kind no rule gives.
    EXPECT_GE(rule.priority, 0);
    EXPECT_LT(rule.priority, 5);
    const LineRule* first = lineRuleOf(rule.kind);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->priority, rule.priority) << "rows of a kind rank alike";
    EXPECT_EQ(first->finding, rule.finding) << "rows of a kind make the same finding";
    switch (rule.finding) {
      case HintFinding::kSecurity:
        EXPECT_FALSE(rule.title.empty());
        EXPECT_FALSE(rule.recommendation.empty());
        break;
      case HintFinding::kIgnoredResults:
      case HintFinding::kHintOnly:
        EXPECT_TRUE(rule.title.empty() && rule.recommendation.empty()) << "texts no finding shows";
        break;
      default:
        ADD_FAILURE() << "no finding chosen";
    }
    for (size_t i = 0; i < languages.size(); i++) {
      if (!(rule.languages >> i & 1)) continue;
      const std::string lang(languages[i]);
      const Sample* sample = nullptr;
      for (const auto& s : samples)
        if (s.kind == rule.kind && s.lang == lang) sample = &s;
      ASSERT_NE(sample, nullptr) << "no line of " << lang;
      std::string ext;
      for (const auto& [l, e] : extensions)
        if (l == lang) ext = e;
      EXPECT_EQ(kindOf(root, "f" + std::to_string(file++) + ext, sample->content), sample->kind)
          << lang << ": " << sample->content;
    }
  }
  EXPECT_EQ(lineRuleOf("no_such_kind"), nullptr);
}

TEST_F(QualityTest, CallNamesOnlyAtAWordsEdge) {
  struct Case {
    std::string file, content, want;
  } cases[] = {
      {"a.c", "system(cmd);\n", "shell_injection"},
      {"a.c", "if (system(x))\n", "shell_injection"},
      {"a.c", "return system(c);\n", "shell_injection"},
      {"a.c", "static int git_attr_system(void)\n", ""},
      {"a.c", "int git_config_system(void)\n", ""},
      {"a.c", "my_system (x);\n", ""},
      {"a.c", "// system(\n", ""},
      {"a.c", "git_attr_system(); system(cmd);\n", "shell_injection"},  // a later call still counts
      {"a.c", "fgets(buf, sizeof buf, f);\n", ""},                      // bounded, unlike gets(
      {"a.c", "gets(buf);\n", "unsafe_buffer"},
      {"a.h", "my_strcpy(dst, src);\n", ""},
      {"a.go", "cmd := osexec.Command(\"bash\", \"-c\", s)\n", ""},
      {"a.go", "dontpanic(err)\n", ""},
      {"a.py", "x = mre.compile(p); y = re.compile(\"^a$\")\n", ""},
      {"a.py", "pos.system(cmd)\n", ""},
      {"a.py", "os.system(cmd)\n", "shell_injection"},
      {"a.ts", "await myexec(cmd)\n", ""},
      {"a.ts", "cp.exec(cmd)\n", "shell_injection"},
      {"a.rs", "let v = x.unwrap();\n", "panic"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kindOf(root, c.file, c.content), c.want) << c.file << ": " << c.content;
}

// Real lines of each language, with what the language makes of them: a hint only where the line
// does what the hint says in that language.
TEST_F(QualityTest, HintsTrueForTheirLanguage) {
  struct Case {
    std::string file, line, want;
  } cases[] = {
      // Regular expressions from input: only engines that backtrack.
      {"a.go", "re, err := regexp.Compile(pattern)", ""},
      {"a.go", "re := regexp.MustCompile(opts.Filter)", ""},
      {"a.rs", "let re = Regex::new(&pattern)?;", ""},
      {"a.py", "rx = re.compile(pattern)", "unsafe_regex"},
      {"a.py", "m = re.match(request.args['q'], text)", "unsafe_regex"},
      {"a.py", "rx = re.compile(r\"^\\d+$\")", ""},
      {"a.py", "rx = re.compile(f\"^{re.escape(name)}$\")", ""},
      {"a.py", "rx = re.compile(re.escape(name))", ""},
      {"a.py", "rx = re.compile(WORD_PATTERN, re.I)", ""},
      {"a.js", "const rx = new RegExp(req.query.q)", "unsafe_regex"},
      {"a.js", "const rx = new RegExp('^[a-z]+$', 'i')", ""},
      {"a.ts", "const rx = new RegExp(`^${prefix}`)", ""},
      {"a.ts", "const rx = new RegExp(escapeRegExp(term), 'g')", ""},
      {"a.java", "Pattern p = Pattern.compile(filter);", "unsafe_regex"},
      {"a.java", "Pattern p = Pattern.compile(\"^a+$\");", ""},
      {"a.java", "Pattern p = Pattern.compile(Pattern.quote(term));", ""},
      {"a.cpp", "std::regex re(pattern, std::regex::icase);", "unsafe_regex"},
      {"a.cpp", "static const std::regex re(R\"(\\d+)\");", ""},
      {"a.cpp", "if (std::regex_match(s, m, re)) {", ""},
      // exec( runs a command only as child_process's.
      {"a.js", "const m = re.exec(s);", ""},
      {"a.js", "while ((m = /x(\\d)/g.exec(str)) !== null) {", ""},
      {"a.ts", "const match = regex.exec(str);", ""},
      {"a.js", "db.exec('CREATE TABLE t (a)');", ""},
      {"a.js", "child_process.exec(cmd, done);", "shell_injection"},
      {"a.js", "exec(cmd, (err, out) => {});", "shell_injection"},
      {"a.ts", "async exec(sql: string): Promise<void> {", ""},
      {"a.js", "cp.exec(`git log ${ref}`);", "shell_injection"},
      {"a.js", "require('child_process').exec(cmd);", "shell_injection"},
      {"a.ts", "const out = execSync(cmd).toString();", "shell_injection"},
      {"a.ts", "spawn(cmd, args, { shell: true });", "shell_injection"},
      {"a.ts", "spawn('git', ['log']);", ""},
      // Go runs a shell only when the program is one; git's -c sets its config.
      {"a.go", "cmd := exec.Command(\"sh\", \"-c\", script)", "shell_injection"},
      {"a.go", "cmd := exec.CommandContext(ctx, \"/bin/bash\", \"-c\", s)", "shell_injection"},
      {"a.go", "cmd := exec.Command(shell, \"-c\", line)", "shell_injection"},
      {"a.go", "cmd := exec.Command(\"git\", \"-c\", \"core.quotepath=off\", \"status\")", ""},
      {"a.go", "cmd := exec.Command(name, args...)", ""},
      // The C library's system( and unbounded copies, not members or definitions of that name.
      {"a.c", "int rc = system(command);", "shell_injection"},
      {"a.cpp", "std::system(cmd.c_str());", "shell_injection"},
      {"a.cpp", "auto s = config.system(\"x\");", ""},
      {"a.cpp", "ops->gets(buf);", ""},
      {"a.rs", "unsafe { libc::system(cmd.as_ptr()) };", "shell_injection"},
      {"a.rs", "pub fn system(&self) -> &System {", ""},
      {"a.c", "strcpy(dst, src);", "unsafe_buffer"},
      {"a.cpp", "std::sprintf(buf, \"%d\", n);", "unsafe_buffer"},
      {"a.cpp", "self->strcpy(dst, src);", ""},
      {"a.py", "os.system(cmd)", "shell_injection"},
      {"a.py", "subprocess.run(args, shell=True)", "shell_injection"},
      {"a.py", "subprocess.run([\"git\", \"status\"])", ""},
      {"a.java", "Runtime.getRuntime().exec(command);", "shell_injection"},
      // SQL: a statement built from input, not a message that uses its words.
      {"a.go", "q := fmt.Sprintf(\"SELECT * FROM users WHERE name = '%s'\", name)", "sql_interpolation"},
      {"a.go", "return fmt.Errorf(\"failed to update %s: %w\", name, err)", ""},
      {"a.go", "log := fmt.Sprintf(\"cannot delete %s\", path)", ""},
      {"a.py", "cur.execute(\"DELETE FROM t WHERE id = %s\" % tid)", "sql_interpolation"},
      {"a.py", "cur.execute(\"DELETE FROM t WHERE id = %s\", (tid,))", ""},
      {"a.py", "print(f\"select one of {choices}\")", ""},
      {"a.js", "db.query(`UPDATE t SET a = ${a}`)", "sql_interpolation"},
      {"a.js", "msg = 'Please select ' + name", ""},
      {"a.rs", "let q = format!(\"INSERT INTO t VALUES ({})\", v);", "sql_interpolation"},
      // Secrets in Go: a password given as a literal, not a message about one.
      {"a.go", "password := \"hunter2hunter2\"", "hardcoded_secret"},
      {"a.go", "cfg := Config{Password: \"s3cr3t-value\"}", "hardcoded_secret"},
      {"a.go", "var errNoPassword = errors.New(\"missing password\")", ""},
      {"a.go", "prompt := fmt.Sprintf(\"password for %s: \", user)", ""},
      {"a.go", "if password == \"\" {", ""},
      // Discarded results: a call's, not a lookup's or an assertion's.
      {"a.go", "n, _ := strconv.Atoi(s)", "ignored_result"},
      {"a.go", "_ = os.Setenv(\"K\", v)", "ignored_result"},
      {"a.go", "v, _ := cache[key]", ""},
      {"a.go", "s, _ := v.(string)", ""},
      {"a.go", "x, _ := <-ch", ""},
      // HTML written, not read.
      {"a.js", "el.innerHTML = html;", "unsafe_html"},
      {"a.js", "const text = el.innerHTML;", ""},
      {"a.js", "if (el.innerHTML == '') {", ""},
      {"a.py", "return Markup(body)", "unsafe_html"},
      // Rust and Go panics.
      {"a.rs", "let v = map.get(k).unwrap();", "panic"},
      {"a.rs", "let v = map.get(k).unwrap_or(0);", ""},
      {"a.go", "panic(\"unreachable\")", "panic"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each line in a file of its own, so one row's hint is never another's.
    const std::string name = std::to_string(n++) + "_" + c.file;
    EXPECT_EQ(kindOf(root, name, c.line + "\n"), c.want) << c.file << ": " << c.line;
  }
}

// Blocking calls are a hint in asynchronous code only, in Python and JavaScript alike.
TEST_F(QualityTest, BlockingCallsOnlyInAsynchronousFiles) {
  EXPECT_EQ(kindOf(root, "a.js", "async function f() {\n  await g();\n  fs.readFileSync(p);\n}\n"),
            "async_blocking");
  EXPECT_EQ(kindOf(root, "b.js", "const cfg = fs.readFileSync(p);\n"), "");
  EXPECT_EQ(kindOf(root, "c.py", "async def f():\n    requests.get(u)\n"), "async_blocking");
  EXPECT_EQ(kindOf(root, "d.py", "def f():\n    requests.get(u)\n"), "");
}

TEST_F(QualityTest, OneHintPerLineWithRedactedTextAndReason) {
  test::WriteFile(root + "/k.go",
                  "package k\n\n  key := \"AKIAABCDEFGHIJKLMNOP\"  \nexec.Command(\"sh\", \"-c\", \"aws "
                  "--key AKIAQRSTUVWXYZ234567\")\n");
  auto hints = qualityHintsForFile(root, "k.go");
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0].Kind, "hardcoded_secret");
  EXPECT_EQ(hints[0].File, "k.go");
  EXPECT_EQ(hints[0].Line, 3);
  EXPECT_EQ(
      hints[0].Reason,
      "Hardcoded credentials or private key material in source code can leak through repos, logs, and build "
      "artifacts.");
  EXPECT_EQ(hints[1].Kind, "shell_injection");
  EXPECT_EQ(hints[1].Line, 4);
  for (const auto& h : hints) {
    EXPECT_EQ(h.Text.find("AKIA"), std::string::npos) << h.Text;
    EXPECT_NE(h.Text.find("[REDACTED:aws-key:"), std::string::npos) << h.Text;
  }
  EXPECT_TRUE(hints[0].Text.starts_with("key := ")) << "trimmed: " << hints[0].Text;
}

TEST(RedactedHintText, TheMatchedValueBecomesAMarkerAndTheCodeStays) {
  using capture::redact::Marker;
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\\nMIIEowIBAAKCAQEA";
  struct Case {
    std::string lang, line, want;
  } cases[] = {
      {"go", "password := \"hunter2 with blanks\"",
       "password := \"" + Marker("password", "hunter2 with blanks") + "\""},
      {"go", "db.Password = \"s3cret\" + suffix",
       "db.Password = \"" + Marker("password", "s3cret") + "\" + suffix"},
      {"go", "cfg.Password = os.Getenv(\"P\")",
       "cfg.Password = os.Getenv(\"" + Marker("password", "P") + "\")"},
      {"go", "password = fmt.Sprintf(\"%s\", \"hunter2\")", ""},  // checked below: no literal survives
      {"python", "token = \"py-token-value\"", "token = \"" + Marker("password", "py-token-value") + "\""},
      {"javascript", "const secret = 'a b c d'", "const secret = '" + Marker("password", "a b c d") + "'"},
      {"python", "API_KEY = \"short12\"", "API_KEY = \"" + Marker("password", "short12") + "\""},
      {"python", "aws = \"AKIAABCDEFGHIJKLMNOP\"",
       "aws = \"" + Marker("aws-key", "AKIAABCDEFGHIJKLMNOP") + "\""},
      {"javascript", "const key = \"" + pem + "\"",
       "const key = \"-----" + Marker("private-key", pem.substr(5)) + "\""},
      // Redact still runs over the rest of the line.
      {"python", "token = \"abcd1234\"  # ASIAABCDEFGHIJKLMNOP",
       "token = \"" + Marker("password", "abcd1234") + "\"  # " + Marker("aws-key", "ASIAABCDEFGHIJKLMNOP")},
      {"python", "x = connect(\"postgres://app:pw-of-db@db/app\")",
       "x = connect(\"postgres://app:" + Marker("password", "pw-of-db") + "@db/app\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string got = redactedHintText(c.lang, c.line);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    }
    for (const char* secret : {"hunter2", "s3cret", "py-token-value", "a b c d", "short12",
                               "AKIAABCDEFGHIJKLMNOP", "MIIEow", "ASIAABCDEFGHIJKLMNOP", "pw-of-db"})
      EXPECT_EQ(got.find(secret), std::string::npos) << got;
  }
}

// What goes to a model: the diff and the file text keep their lines and their code, only the
// flagged values become the hints' markers.
TEST(MaskSecretValues, DiffsAndFileTextsLoseOnlyTheFlaggedValues) {
  using capture::redact::Marker;
  struct Case {
    std::string path, text, want;
  } cases[] = {
      {"app.go", "@@ -1 +1,3 @@\n package app\n+\tpassword := \"go pass\"\n+\tconnect(password)",
       "@@ -1 +1,3 @@\n package app\n+\tpassword := \"" + Marker("password", "go pass") +
           "\"\n+\tconnect(password)"},
      {"cfg.py", "import os\ntoken = 'py-tok'\n",
       "import os\ntoken = '" + Marker("password", "py-tok") + "'\n"},
      {"notes.txt", "key AKIAABCDEFGHIJKLMNOP here",
       "key " + Marker("aws-key", "AKIAABCDEFGHIJKLMNOP") + " here"},
      {"main.go", "home := os.Getenv(\"HOME\")\nx := 1", "home := os.Getenv(\"HOME\")\nx := 1"},
      {"a.go", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(maskSecretValues(c.path, c.text), c.want) << c.text;
}

TEST_F(QualityTest, CollectSkipsAndOrdersAndCaps) {
  RepoFacts f;
  auto add = [&](const std::string& rel, const std::string& content) {
    test::WriteFile(root + "/" + rel, content);
    f.Files.push_back(rel);
  };
  add("internal/codereview/x.go", "panic(1)\n");
  add("internal/providers/x.go", "panic(1)\n");
  add("pkg/x_test.go", "panic(1)\n");
  add("README.md", "panic(1)\n");
  // b.go: 25 discarded results then a panic; a.go: a panic after 30 discarded results;
  // z.go: one shell call at its last line.
  std::string b, a;
  for (int i = 0; i < 25; i++) b += "_ = f()\n";
  b += "panic(x)\n";
  for (int i = 0; i < 30; i++) a += "_ = g()\n";
  a += "panic(y)\n";
  add("b.go", b);
  add("a.go", a);
  add("z.go", std::string(3, '\n') + "exec.Command(\"bash\", \"-c\", x)\n");
  auto hints = collectCodeQualityHints(root, f, {});
  ASSERT_EQ(hints.size(), maxCodeQualityHints);
  EXPECT_EQ(hints[0].Kind, "shell_injection");
  EXPECT_EQ(hints[0].File, "z.go");
  EXPECT_EQ(hints[0].Line, 4);
  EXPECT_EQ(hints[1].File, "a.go");
  EXPECT_EQ(hints[1].Kind, "panic");
  EXPECT_EQ(hints[2].File, "b.go");
  EXPECT_EQ(hints[2].Kind, "panic") << "a later file's panic sorts before every ignored result";
  EXPECT_EQ(hints[3].File, "a.go");
  EXPECT_EQ(hints[3].Line, 1);
  EXPECT_EQ(hints.back().File, "b.go") << "after a.go's 30 ignored results, b.go's first 7 fill the cap";
  EXPECT_EQ(hints.back().Line, 7);
  for (const auto& h : hints)
    EXPECT_FALSE(h.File.starts_with("internal/") || h.File == "pkg/x_test.go") << h.File;

  Options focused;
  focused.Focus = "internal/";
  EXPECT_TRUE(collectCodeQualityHints(root, f, focused).empty());
}

// Test files are hinted for the secret tokens alone: a key committed in a fixture leaks as one in
// the code does, while a fixture's placeholder password and shell calls are the test's business.
TEST_F(QualityTest, TestFilesAreCheckedForSecretTokensOnly) {
  struct Case {
    std::string path, line;  // the line that leaks, as the file's language writes it
  } cases[] = {
      {"tests/conftest.py", "AWS_KEY = \"AKIAQ7RB5M2XK4TJW3NP\""},
      {"test/setup.js", "process.env.AWS_ACCESS_KEY_ID = 'AKIAQ7RB5M2XK4TJW3NP';"},
      {"spec/helper.js", "const token = \"ghp_R8mQz2VtLk5WbN7yHc4XpJ9sDf3Ga6Ue1TrO\";"},
      {"lib/client-test.js", "const hook = 'xoxb-2917364501-Zq8RkWmTp3Vy';"},
      {"t/helper.c", "static const char *key = \"-----BEGIN RSA PRIVATE KEY-----\";"},
      {"pkg/test_app.py", "key = 'AKIAQ7RB5M2XK4TJW3NP'"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(isTestFile(c.path)) << c.path;
    const bool js = c.path.ends_with(".js");
    const bool native = c.path.ends_with(".c");
    const std::string quiet = js       ? "const password = \"hunter2hunter2\";\nexecSync(cmd);\n"
                              : native ? "system(cmd);\nstrcpy(a, b);\n"
                                       : "password = \"changeme-please\"\nos.system(cmd)\n";
    test::WriteFile(root + "/" + c.path, quiet + c.line + "\n");
    auto hints = qualityHintsForFile(root, c.path);
    ASSERT_EQ(hints.size(), 1u) << c.path;
    EXPECT_EQ(hints[0].Kind, "hardcoded_secret") << c.path;
    EXPECT_EQ(hints[0].Line, 3) << c.path;
    // The same lines outside a test folder give every hint.
    const std::string code = "src/app" + c.path.substr(c.path.rfind('.'));
    test::WriteFile(root + "/" + code, quiet + c.line + "\n");
    EXPECT_EQ(qualityHintsForFile(root, code).size(), 3u) << code;
  }
}

TEST_F(QualityTest, OnlyRegularFilesInsideTheRepository) {
  test::WriteFile(home.Root() + "/outside.go", "panic(1)\n");
  test::WriteFile(root + "/in.go", "panic(1)\n");
  ASSERT_EQ(::symlink((home.Root() + "/outside.go").c_str(), (root + "/link.go").c_str()), 0);
  ASSERT_EQ(::symlink("in.go", (root + "/alias.go").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe.go").c_str(), 0600), 0);
  EXPECT_TRUE(qualityHintsForFile(root, "link.go").empty());
  EXPECT_TRUE(qualityHintsForFile(root, "../outside.go").empty());
  EXPECT_TRUE(qualityHintsForFile(root, "pipe.go").empty()) << "and it does not wait for a writer";
  EXPECT_TRUE(qualityHintsForFile(root, "missing.go").empty());
  EXPECT_EQ(qualityHintsForFile(root, "alias.go").size(), 1u) << "a link that stays inside is read";
}

// Only what a brief can quote is hinted: whole lines of the file's first mebibyte, none longer
// than a few kilobytes. Through a link too, which is read the long way.
TEST_F(QualityTest, OnlyTheHeadOfALargeFileAndNoOverlongLine) {
  const std::string head = "panic(1)\n";
  const std::string filler = "x := 1\n";  // no hint
  std::string upToTheCut = head;
  while (upToTheCut.size() + filler.size() <= (1u << 20)) upToTheCut += filler;
  // Whole lines up to 8 bytes before the cut, so that "panic(8)" ends at it.
  std::string endingAtTheCut = upToTheCut.substr(0, upToTheCut.size() - 2 * filler.size());
  endingAtTheCut += "// " + std::string((1u << 20) - 8 - endingAtTheCut.size() - 4, 'x') + "\n";
  const int lineAtTheCut =
      static_cast<int>(std::count(endingAtTheCut.begin(), endingAtTheCut.end(), '\n')) + 1;
  struct Case {
    std::string name, content;
    std::vector<int> lines;
  } cases[] = {
      {"last whole line",
       upToTheCut.substr(0, upToTheCut.size() - filler.size()) + "panic(2)\n",
       {1, 149796}},
      {"line cut in two", upToTheCut + "panic(3)\n", {1}},
      {"line ending at the cut", endingAtTheCut + "panic(8)\npanic(9)\n", {1, lineAtTheCut}},
      {"past the head", upToTheCut + filler + "panic(4)\n", {1}},
      {"overlong line", "panic(5) // " + std::string(5000, 'x') + "\npanic(6)\n", {2}},
      {"longest line", "panic(7) // " + std::string(4084, 'x') + "\n", {1}},
  };
  for (const auto& c : cases) {
    test::WriteFile(root + "/big.go", c.content);
    ::unlink((root + "/alias.go").c_str());
    ASSERT_EQ(::symlink("big.go", (root + "/alias.go").c_str()), 0);
    for (const char* name : {"big.go", "alias.go"}) {
      std::vector<int> got;
      for (const auto& h : qualityHintsForFile(root, name)) got.push_back(h.Line);
      EXPECT_EQ(got, c.lines) << c.name << " via " << name;
    }
  }
}

TEST_F(QualityTest, CollectReadsOnlyRegularFilesInsideTheRepository) {
  RepoFacts f;
  // Enough files for the reads to be shared out; only the named ones have a hint.
  for (int i = 0; i < 600; i++) {
    std::string rel = "p/f" + std::to_string(i) + ".go";
    test::WriteFile(root + "/" + rel, "package p\n");
    f.Files.push_back(rel);
  }
  test::WriteFile(home.Root() + "/outside/x.go", "panic(1)\n");
  test::WriteFile(root + "/in.go", "panic(1)\n");
  test::WriteFile(root + "/pkg/x.go", "panic(1)\n");
  ASSERT_EQ(::symlink("in.go", (root + "/alias.go").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/in.go").c_str(), (root + "/abs.go").c_str()), 0);
  ASSERT_EQ(::symlink("pkg", (root + "/sub").c_str()), 0);
  ASSERT_EQ(::symlink((home.Root() + "/outside").c_str(), (root + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((home.Root() + "/outside/x.go").c_str(), (root + "/link.go").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe.go").c_str(), 0600), 0);
  for (const char* rel : {"abs.go", "alias.go", "in.go", "link.go", "out/x.go", "pipe.go", "sub/x.go",
                          "sub/../in.go", "../outside/x.go", "missing.go"})
    f.Files.push_back(rel);
  const std::string through_link = home.Root() + "/repo-link";
  ASSERT_EQ(::symlink(root.c_str(), through_link.c_str()), 0);
  const Strings want = {"abs.go", "alias.go", "in.go", "sub/../in.go", "sub/x.go"};
  for (const std::string& r : {root, through_link}) {
    Strings files;
    for (const auto& h : collectCodeQualityHints(r, f, {})) files.push_back(h.File);
    EXPECT_EQ(files, want) << r;
    // The same hints from a scan on a thread of its own.
    files.clear();
    for (const auto& h : CodeQualityScan(r, f, {}).Take()) files.push_back(h.File);
    EXPECT_EQ(files, want) << r;
  }
  // A scan that is never taken is stopped on the way out.
  for (int i = 0; i < 20; i++) f.Files.push_back("p/f" + std::to_string(i) + ".go");
  for (int i = 0; i < 20; i++) CodeQualityScan(root, f, {});
}

// The change's new files that the scan did not list are hinted with the scanned ones and ranked
// among them, under the same tests of path, focus and place.
TEST_F(QualityTest, TheChangesUnlistedFilesAreHintedAmongTheScannedOnes) {
  RepoFacts f;
  std::string ignored;
  for (int i = 0; i < 45; i++) ignored += "_ = f()\n";
  test::WriteFile(root + "/b.go", ignored + "panic(x)\n");
  f.Files = {"b.go"};
  test::WriteFile(root + "/new.py", "import os\nos.system(cmd)\n");
  test::WriteFile(root + "/new_test.go", "panic(1)\n");
  test::WriteFile(root + "/internal/codereview/n.go", "panic(1)\n");
  test::WriteFile(home.Root() + "/outside.py", "os.system(cmd)\n");
  ASSERT_EQ(::symlink((home.Root() + "/outside.py").c_str(), (root + "/link.py").c_str()), 0);
  const Strings unlisted = {"internal/codereview/n.go", "link.py", "missing.py", "new.py", "new_test.go"};

  auto where = [](const std::vector<CodeQualityHint>& hints) {
    Strings out;
    for (const auto& h : hints) out.push_back(h.Kind + " " + h.File + ":" + std::to_string(h.Line));
    return out;
  };
  for (const auto& hints :
       {collectCodeQualityHints(root, f, {}, unlisted), CodeQualityScan(root, f, {}).Take(unlisted)}) {
    ASSERT_EQ(hints.size(), maxCodeQualityHints) << "the cap holds over both";
    EXPECT_EQ(where({hints.begin(), hints.begin() + 3}),
              (Strings{"shell_injection new.py:2", "panic b.go:46", "ignored_result b.go:1"}));
  }
  Options focused;
  focused.Focus = "src";
  EXPECT_TRUE(collectCodeQualityHints(root, RepoFacts{}, focused, unlisted).empty());
}

TEST(QualityLanguage, ByLastExtension) {
  EXPECT_EQ(qualityLanguage("a/b.tar.GO"), "go");
  EXPECT_EQ(qualityLanguage("dir.go/file"), "");
  EXPECT_EQ(qualityLanguage("x.hxx"), "cpp");
  EXPECT_EQ(qualityLanguage("x.mjs"), "javascript");
  EXPECT_EQ(qualityLanguage(".rs"), "rust");
  EXPECT_EQ(qualityLanguage("noext"), "");
}

// Which lines a change adds or modifies: read from its diffs, in the working tree and in a range.

TEST(AddedLines, NewSideNumbersOfTheAddedLinesOnly) {
  struct Case {
    std::string name, diff;
    std::set<int> want;
  } cases[] = {
      {"one hunk with a change and context",
       "diff --git a/a.go b/a.go\n--- a/a.go\n+++ b/a.go\n@@ -3,4 +3,4 @@ func f() {\n a\n-b\n+B\n c\n d\n",
       {4}},
      {"two hunks, an insertion and a deletion",
       "@@ -1,2 +1,3 @@\n x\n+y\n z\n@@ -10,3 +11,2 @@\n p\n-q\n r\n",
       {2}},
      {"a file added whole, without a final newline",
       "--- /dev/null\n+++ b/n.py\n@@ -0,0 +1,2 @@\n+a\n+b\n\\ No newline at end of file\n",
       {1, 2}},
      {"two files, the second's header ends the first's hunk",
       "@@ -1 +1 @@\n-a\n+b\ndiff --git a/c b/c\n--- a/c\n+++ b/c\n@@ -5,2 +5,2 @@\n x\n-y\n+Y\n",
       {1, 6}},
      {"an added line that reads like a header", "@@ -1,1 +1,2 @@\n a\n+++ b\n", {2}},
      {"nothing but headers", "diff --git a/a b/a\nold mode 100644\nnew mode 100755\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(addedLines(c.diff), c.want) << c.name;
}

class ChangedLinesTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::GitRepo repo{home.Root() + "/repo"};
};

// The snippets answer where they hold a whole diff; git answers for a file whose snippet was cut
// or that has none, and a new file not yet added is new on every line.
TEST_F(ChangedLinesTest, FromSnippetsOrGitInTheWorkingTreeAndInARange) {
  std::string body;
  for (int i = 1; i <= 30; i++) body += "line " + std::to_string(i) + "\n";
  repo.Write("a.go", body);
  repo.Write("b.go", body);
  repo.Commit("base");
  std::string edited = body;
  edited.replace(edited.find("line 20\n"), 8, "edited 20\n");
  repo.Write("a.go", edited);
  repo.Write("b.go", edited);
  repo.Write("new.py", "x = 1\ny = 2\n");
  const std::vector<std::string> files = {"a.go", "b.go", "new.py", "gone.go", "bin.py"};

  // a.go's snippet is whole; b.go's was cut; new.py has its content for a snippet.
  const std::vector<DiffSnippet> snippets = {
      {"a.go", "@@ -19,3 +19,3 @@\n line 19\n-line 20\n+edited 20\n line 21\n"},
      {"b.go", "@@ -1,1 +1,1 @@\n-line 1\n+line 1\n[truncated]\n"},
      {"bin.py",
       "diff --git a/bin.py b/bin.py\nindex 1..2 100644\nBinary files a/bin.py and b/bin.py differ"},
      {"new.py", fileContentSnippet(repo.Dir(), "new.py")},
  };
  ChangedLines tree({}, repo.Dir(), "", files, snippets);
  EXPECT_TRUE(tree.Contains("a.go", 20));
  EXPECT_FALSE(tree.Contains("a.go", 19)) << "a context line is no change";
  EXPECT_TRUE(tree.Contains(" b.go", 20)) << "read from git, not from the cut snippet";
  EXPECT_FALSE(tree.Contains("b.go", 1));
  EXPECT_TRUE(tree.Contains("new.py", 1));
  EXPECT_TRUE(tree.Contains("new.py", 2));
  EXPECT_TRUE(tree.Contains("bin.py", 7)) << "git cannot say which lines of a binary diff changed";
  EXPECT_FALSE(tree.Contains("c.go", 20)) << "a file the change does not touch";
  EXPECT_FALSE(tree.Contains("a.go", 0));

  // Staged, then a line inserted above it: the lines are the checkout's, not the index's.
  repo.Write("c.go", body);
  repo.Git("add", "c.go");
  repo.Git("commit", "-q", "-m", "c");
  std::string staged = body;
  staged.replace(staged.find("line 5\n"), 7, "edited 5\n");
  repo.Write("c.go", staged);
  repo.Git("add", "c.go");
  repo.Write("c.go", "inserted\n" + staged);
  ChangedLines both({}, repo.Dir(), "", {"c.go"}, {});
  EXPECT_TRUE(both.Contains("c.go", 1));
  EXPECT_TRUE(both.Contains("c.go", 6)) << "the staged edit, one line down in the checkout";
  EXPECT_FALSE(both.Contains("c.go", 5));
  repo.Git("checkout", "-q", "HEAD", "--", "c.go");

  repo.Git("add", "a.go", "b.go");
  repo.Git("commit", "-q", "-m", "edit");
  ChangedLines range({}, repo.Dir(), "HEAD~1...HEAD", {"a.go", "b.go"}, {});
  EXPECT_TRUE(range.Contains("a.go", 20));
  EXPECT_FALSE(range.Contains("a.go", 21));
  EXPECT_FALSE(range.Contains("new.py", 1)) << "no file of the range";
  ChangedLines none;
  EXPECT_FALSE(none.Contains("a.go", 20));
}

}  // namespace
}  // namespace vorn::codereview
