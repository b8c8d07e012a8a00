#include "capture/redact/redact.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"

namespace vorn::capture::redact {
namespace {

// The marker as a reader checks it: the first four hex characters of `sha256sum` of the secret.
std::string M(const std::string& kind, const std::string& secret) {
  platform::RunOptions opts;
  opts.stdin_data = secret;
  auto r = platform::Run({"sha256sum"}, opts);
  EXPECT_TRUE(r && r->ok());
  return "[REDACTED:" + kind + ":" + (r ? r->out.substr(0, 4) : "") + "]";
}

TEST(Redact, RulesContextsAndEntropy) {
  const std::string token40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  const std::string keyBody = "MIIEpAIBAAKCAQEA3Tz2mr7SZiAMfQyuvBjM9Oi8FZ9eTCwS0eHsq2Y5Rfn7Xh8K";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"nothing to see here", "nothing to see here"},
      // Rules, one each.
      {"id AKIAQ7VR2MK9XT4WL8NB.", "id " + M("aws-key", "AKIAQ7VR2MK9XT4WL8NB") + "."},
      {"ghp_abcdefghijklmnopqrstuvwxyz and ghx_aaaaaaaaaaaaaaaaaaaaaaaa",
       M("github-token", "ghp_abcdefghijklmnopqrstuvwxyz") + " and ghx_aaaaaaaaaaaaaaaaaaaaaaaa"},
      {"xoxb-1234567890-abc", M("slack-token", "xoxb-1234567890-abc")},
      {"api_key = 0123456789abcdef", M("api-key", "0123456789abcdef")},
      {"SECRET-KEY:abcDEF123456,", M("api-key", "abcDEF123456") + ","},
      {"apikey=short", "apikey=short"},
      {"bearer   abcdefghijklmnop", M("bearer", "abcdefghijklmnop")},
      {"PASSWORD:s3cr3t!!", M("password", "s3cr3t!!")},
      {"pwd=abc", "pwd=abc"},
      {"passwd = hunter22 ok", M("password", "hunter22") + " ok"},
      // A private key goes whole, its end line too.
      {"-----BEGIN RSA PRIVATE KEY-----\n" + keyBody + "\n-----END RSA PRIVATE KEY-----\nnext",
       M("private-key", "-----BEGIN RSA PRIVATE KEY-----\n" + keyBody + "\n-----END RSA PRIVATE KEY-----") +
           "\nnext"},
      {"id A3TQQ7VR2MK9XT4WL8NB ABIAQ7VR2MK9XT4WL8NB",
       "id " + M("aws-key", "A3TQQ7VR2MK9XT4WL8NB") + " " + M("aws-key", "ABIAQ7VR2MK9XT4WL8NB")},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", M("private-key", "-----BEGIN OPENSSH PRIVATE KEY-----")},
      // The authorization context takes the scheme and the credential, and a bearer marker
      // that rule 5 left.
      {"Authorization: Bearer " + token40, M("bearer", "Authorization: " + M("bearer", token40))},
      {"authorization: Basic dXNlcjpwYXNzd29yZA== next",
       M("bearer", "authorization: Basic dXNlcjpwYXNzd29yZA==") + " next"},
      {"Authorization:token123", M("bearer", "Authorization:token123")},
      // Entropy: long and varied enough, or left alone.
      {"key: K8mZp2Qx7RvT4nWc9LbYs3HdJf6GaE1u;",
       "key: " + M("high-entropy", "K8mZp2Qx7RvT4nWc9LbYs3HdJf6GaE1u") + ";"},
      {"Xq9vT2mZr7SZiAMfQyuvBjM", "Xq9vT2mZr7SZiAMfQyuvBjM"},  // 23 characters
      {std::string(30, 'a'), std::string(30, 'a')},
      {"0123456789abcdef0123456789abcdef01234567", "0123456789abcdef0123456789abcdef01234567"},
      // Case-free keywords fold as the expressions do, beyond ASCII too.
      {"api_\xE2\x84\xAA"
       "ey: 0123456789abcdef",
       M("api-key", "0123456789abcdef")},
      {"pa\xC5\xBF"
       "sword=hunter22",
       M("password", "hunter22")},
      // Markers are never matched again.
      {"x [REDACTED:aws-key:abcd] y", "x [REDACTED:aws-key:abcd] y"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

TEST(Redact, SameSecretSameMarkerAndUnchangedTextReportsNoChange) {
  std::string a = Redact("first ghp_abcdefghijklmnopqrstuvwxyz0123");
  std::string b = Redact("second: ghp_abcdefghijklmnopqrstuvwxyz0123!");
  EXPECT_EQ(a.substr(6), b.substr(8, a.size() - 6));
  EXPECT_FALSE(RedactChanged("plain words only, nothing secret here"));
  EXPECT_FALSE(RedactChanged("short"));
  EXPECT_TRUE(RedactChanged("pwd=abcd"));
  // Redacting again changes nothing.
  std::string once = Redact("token AKIAQ7VR2MK9XT4WL8NB and Bearer abcdefghijklmnop");
  EXPECT_EQ(Redact(once), once);
}

TEST(Redact, LongTextsWithSecretsFarApart) {
  std::string text(200000, 'x');
  text.replace(10, 22, " AKIAQ7VR2MK9XT4WL8NB ");
  text.replace(150000, 18, " pwd=hunter22abcd ");
  std::string out = Redact(text);
  EXPECT_EQ(out.find("AKIA"), std::string::npos);
  EXPECT_EQ(out.find("hunter22"), std::string::npos);
  EXPECT_NE(out.find(" " + M("password", "hunter22abcd") + " "), std::string::npos);
  EXPECT_EQ(out.size(), text.size() - 20 + 23 - 16 + 24);
}

TEST(Redact, URLPasswordsAndTemporaryKeyIds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // The user name and the host stay; only the password goes.
      {"postgres://admin:PASSWORD@db/app", "postgres://admin:" + M("password", "PASSWORD") + "@db/app"},
      {"redis://:PASSWORD@cache", "redis://:" + M("password", "PASSWORD") + "@cache"},
      {"DATABASE_URL=mysql://root:PASSWORD@db:3306 next",
       "DATABASE_URL=mysql://root:" + M("password", "PASSWORD") + "@db:3306 next"},
      {"\"amqp+ssl://u:p@ss@mq/vh\"", "\"amqp+ssl://u:" + M("password", "p@ss") + "@mq/vh\""},
      {"see https://bob:x@example.com, then", "see https://bob:" + M("password", "x") + "@example.com, then"},
      // No password, or no userinfo: nothing to hide.
      {"ssh://git@example.com/repo.git", "ssh://git@example.com/repo.git"},
      {"http://localhost:8080/path?to=a@b", "http://localhost:8080/path?to=a@b"},
      {"mail me at http://host:80/ or x@y.z", "mail me at http://host:80/ or x@y.z"},
      // Temporary access key ids beside long-term ones.
      {"key ASIAQ7VR2MK9XT4WL8NB.", "key " + M("aws-key", "ASIAQ7VR2MK9XT4WL8NB") + "."},
      {"ASIAshortlower", "ASIAshortlower"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

// A cookie header's value is a session: all of it goes, to the end of its line, and the name
// stays, as in the support report.
TEST(Redact, CookieValues) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Cookie: sid=abc123; theme=dark\nAccept: */*",
       "Cookie: " + M("cookie", "sid=abc123; theme=dark") + "\nAccept: */*"},
      {"set-cookie:sid=abc; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT\r\nnext",
       "set-cookie:" + M("cookie", "sid=abc; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT") + "\r\nnext"},
      {"curl -H 'COOKIE: a=b' https://x.test", "curl -H 'COOKIE: " + M("cookie", "a=b' https://x.test")},
      {R"({"Cookie": "sid=abc", "Host": "x"})",
       R"({"Cookie": ")" + M("cookie", "sid=abc") + R"(", "Host": "x"})"},
      {R"({"set-cookie":"sid=\"q\"; Path=/"})",
       R"({"set-cookie":")" + M("cookie", R"(sid=\"q\"; Path=/)") + R"("})"},
      {"> Cookie: a=1\n< Set-Cookie: b=2; HttpOnly",
       "> Cookie: " + M("cookie", "a=1") + "\n< Set-Cookie: " + M("cookie", "b=2; HttpOnly")},
      {"\tcookie:\t__Host-sid=v", "\tcookie:\t" + M("cookie", "__Host-sid=v")},
      {"headers: {cookie: sid=1}", "headers: {cookie: " + M("cookie", "sid=1}")},
      {R"({"cookie":"x"})", R"({"cookie":")" + M("cookie", "x") + R"("})"},
      // A value already masked, and words that only look alike, stay.
      {"Cookie: [REDACTED]", "Cookie: [REDACTED]"},
      {R"("cookie": "[REDACTED]")", R"("cookie": "[REDACTED]")"},
      {"the cookie jar is empty; cookie:\n", "the cookie jar is empty; cookie:\n"},
      // Code: a member named cookie whose value is no cookie, and names that end in cookie.
      {"  cookie: { secure: true },", "  cookie: { secure: true },"},
      {"  sessionCookie: string;", "  sessionCookie: string;"},
      {"  cookie: string;", "  cookie: string;"},
      {"  session_cookie: sid=1", "  session_cookie: sid=1"},
      {"X-Cookie: sid=1", "X-Cookie: sid=1"},
      {"res.cookie: a == b", "res.cookie: a == b"},
      {R"({"sessionCookie": "abc"})", R"({"sessionCookie": "abc"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

// A redacted text redacted again stays as it is: no rule matches inside a marker, whose kind
// ("password", "cookie") is a word the rules look for.
TEST(Redact, RedactingTwiceChangesNothing) {
  const std::string token40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  struct Case {
    std::string in;
    int markers;  // in the redacted text
  } cases[] = {
      {"password=hunter22", 1},
      {"PASSWORD: 's3cr3t!!' and pwd=abcd", 2},
      {"https://bob:x@example.com/path", 1},
      {"postgres://admin:hunter22@db.internal:5432/app?ssl=1", 1},
      {"redis://:hunter22@cache", 1},
      {"Cookie: sid=abc123; theme=dark\nnext", 1},
      {"set-cookie:sid=abc; Path=/", 1},
      {R"({"Cookie": "sid=abc", "Host": "x"})", 1},
      {"Authorization: Bearer " + token40, 1},
      {"authorization: Basic dXNlcjpwYXNzd29yZA==", 1},
      {"bearer abcdefghijklmnop", 1},
      {"AKIAQ7VR2MK9XT4WL8NB ASIAQ7VR2MK9XT4WL8NB", 2},
      {"api_key = '0123456789abcdef'", 1},
      {"ghp_abcdefghijklmnopqrstuvwxyz xoxb-1234567890-abc", 2},
      {"-----BEGIN PRIVATE KEY-----", 1},
      {"key: K8mZp2Qx7RvT4nWc9LbYs3HdJf6GaE1u;", 1},
      {"password=AKIAQ7VR2MK9XT4WL8NB", 1},
      {"password = \"correct horse battery\" and db_pass: 'x y z w'", 2},
      {R"({"client_secret": "3f9a1c7e5b2d4f60", "credentials": "9c1e3b5d7f9a2c3f"})", 2},
      {"curl -H 'Api-Token: 8f14e45fceea167a' -H \"Token: 45c48cce2e2d7fbd\"", 2},
      {"DATABASE_URL=mysql://root:pw@db password=hunter22 Cookie: a=b", 3},
  };
  for (const auto& c : cases) {
    const std::string once = Redact(c.in);
    EXPECT_EQ(Redact(once), once) << c.in;
    int markers = 0;
    for (size_t at = once.find("[REDACTED:"); at != std::string::npos; at = once.find("[REDACTED:", at + 1))
      markers++;
    EXPECT_EQ(markers, c.markers) << once;
  }
  // A marker inside a password's value is taken whole, never in part.
  EXPECT_EQ(Redact("x [REDACTED:password:6901] y"), "x [REDACTED:password:6901] y");
  EXPECT_EQ(Redact("[REDACTED:cookie:abcd]@host"), "[REDACTED:cookie:abcd]@host");
}

TEST(Redact, KeywordsAtEveryOffset) {
  // Keywords are looked for 16 or 32 bytes at a time; none may hide across a block or at the end.
  for (const std::string secret :
       {"AKIAQ7VR2MK9XT4WL8NB", "Pwd=abcd", "xoxb-1234567890", "Authorization: x",
        "ghs_abcdefghijklmnopqrstu", "ASIAQ7VR2MK9XT4WL8NB", "s://u:hunter2@", "Cookie: sid=42",
        "github_pat_aaaaaaaaaaaaaaaaaaaaaa", "xoxp-1111111111", "vorncs_aaaaaaaaaaaaaaaaaaaaaa",
        "-----BEGIN EC PRIVATE KEY-----", "xoxo-1111111111", "db_pass='a b c'", "Secret: \"a b c\"",
        "Token: 8f14e45fce", "\"credentials\":\"8f14e45fceea\""}) {
    for (size_t at = 0; at <= 72; at++) {
      std::string text = std::string(at, ' ') + secret + std::string(72 - at, ' ');
      EXPECT_EQ(Redact(text).find(secret), std::string::npos) << at << " " << secret;
      std::string tail = std::string(at, ' ') + secret;
      EXPECT_EQ(Redact(tail).find(secret), std::string::npos) << at << " " << secret;
    }
  }
}

// A quoted value after a secret's name goes whole, spaces and braces too; the name and both
// quotes stay, so no stray quote is left after the marker.
TEST(Redact, QuotedValuesLoseOnlyTheValue) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"(password = "correct horse battery")",
       R"(password = ")" + M("password", "correct horse battery") + "\""},
      {"passwd='{hunter} two' next", "passwd='" + M("password", "{hunter} two") + "' next"},
      {R"(DB_PASS: "p@ss w0rd")", R"(DB_PASS: ")" + M("password", "p@ss w0rd") + "\""},
      {R"(api_key = 'my api key')", "api_key = '" + M("password", "my api key") + "'"},
      {R"(client_secret="{{ vault }}")", R"(client_secret=")" + M("password", "{{ vault }}") + "\""},
      {R"(private_key: "not a pem")", R"(private_key: ")" + M("password", "not a pem") + "\""},
      {R"(AWS_SECRET_ACCESS_KEY = "wJalr XUtnFEMI")",
       R"(AWS_SECRET_ACCESS_KEY = ")" + M("password", "wJalr XUtnFEMI") + "\""},
      {R"({"password": "correct horse", "user": "bob"})",
       R"({"password": ")" + M("password", "correct horse") + R"(", "user": "bob"})"},
      {R"('password' => 'correct horse')", "'password' => '" + M("password", "correct horse") + "'"},
      {R"(dbPassword := "correct horse")", R"(dbPassword := ")" + M("password", "correct horse") + "\""},
      {R"(password = "say \"hi\" twice")", R"(password = ")" + M("password", R"(say \"hi\" twice)") + "\""},
      {R"({\"secret\": \"open sesame\"})", R"({\"secret\": \")" + M("password", "open sesame") + R"(\"})"},
      // A quoted value that is no secret's, or too short, or not quoted on its line, stays.
      {R"(password_hint = "your first pet")", R"(password_hint = "your first pet")"},
      {R"(password = "")", R"(password = "")"},
      {R"(if password == "a b c": pass)", R"(if password == "a b c": pass)"},
      {R"(secret = os.environ["SECRET"])", R"(secret = os.environ["SECRET"])"},
      {"password = \"unclosed\nnext line\"", M("password", "unclosed") + "\nnext line\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

TEST(Redact, CredentialMembersAndHeaders) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"client_secret": "3f9a1c7e5b2d4f608a9c1e3b5d7f9a2c"})",
       R"({"client_secret": ")" + M("password", "3f9a1c7e5b2d4f608a9c1e3b5d7f9a2c") + "\"}"},
      {R"({"credentials":"9c1e3b5d7f9a2c3f"})",
       R"({"credentials":")" + M("credential", "9c1e3b5d7f9a2c3f") + "\"}"},
      {R"(body {\"credential\":\"eyJhbGciOi.x\"})",
       R"(body {\"credential\":\")" + M("credential", "eyJhbGciOi.x") + R"(\"})"},
      {R"(curl -H "Api-Token: 8f14e45fceea167a" https://x.test)",
       R"(curl -H "Api-Token: )" + M("credential", "8f14e45fceea167a") + R"(" https://x.test)"},
      {"curl -H 'Token: 45c48cce2e2d7fbd' https://x.test",
       "curl -H 'Token: " + M("credential", "45c48cce2e2d7fbd") + "' https://x.test"},
      {"X-Api-Key: k3y-0f-the-service\nAccept: */*",
       "X-Api-Key: " + M("credential", "k3y-0f-the-service") + "\nAccept: */*"},
      // Members and words that only look alike stay.
      {R"({"token_type": "bearer", "tokenizer": "cl100k_base", "max_tokens": 4096})",
       R"({"token_type": "bearer", "tokenizer": "cl100k_base", "max_tokens": 4096})"},
      {R"({"input_tokens": 5593, "id_token": "short.jwt"})",
       R"({"input_tokens": 5593, "id_token": "short.jwt"})"},
      {R"({"credentials": "[REDACTED]", "token": "short"})",
       R"({"credentials": "[REDACTED]", "token": "short"})"},
      {"Token: next", "Token: next"},
      {"the next_token: parsed", "the next_token: parsed"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

// Documented samples are no secrets, and a key id is a word of its own.
TEST(Redact, PlaceholdersAndKeyIdsInsideWordsStay) {
  for (const std::string text :
       {"AKIAIOSFODNN7EXAMPLE", "aws_access_key_id = AKIAIOSFODNN7EXAMPLE", "ASIAIOSFODNN7EXAMPLE",
        "token: ghp_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "GITHUB_TOKEN=ghp_XXXXXXXXXXXXXXXXXXXXXXXX",
        "xoxb-xxxxxxxxxx-xxxxxxxxxx", R"({"token": "ghp_xxxxxxxxxxxxxxxxxxxx"})", "TODAYINASIAASACKNOWLEDGED",
        "xAKIAQ7VR2MK9XT4WL8NBy", "BASIAQ7VR2MK9XT4WL8NB", "AKIAQ7VR2MK9XT4WL8NB_2"})
    EXPECT_EQ(Redact(text), text);
  // A real key beside a sample still goes.
  EXPECT_EQ(Redact("AKIAIOSFODNN7EXAMPLE ghp_xxxxxxxxxxxxxxxxxxxx1"),
            "AKIAIOSFODNN7EXAMPLE " + M("github-token", "ghp_xxxxxxxxxxxxxxxxxxxx1"));
}

// A marker covers text of its own line: an empty value never takes the next line for its own.
TEST(Redact, NoMarkerTakesTheNextLine) {
  for (const std::string text :
       {"GITHUB_API_KEY=\nDYNATRACE_API_KEY=", "GITHUB_API_KEY=\r\nDYNATRACE_API_KEY=", "password:\nhunter22",
        "Authorization:\nnext-line", "Bearer\nabcdefghijklmnop", "Cookie:\nsid=1", "\"cookie\":\n\"x\"",
        "api_key =\n  abcdefghijklmnop", "password = \"\ncorrect horse\"", "Token:\n8f14e45fceea167a"})
    EXPECT_EQ(Redact(text), text) << text;
  EXPECT_EQ(Redact("GITHUB_API_KEY=\nDYNATRACE_API_KEY=dt0c01.ST2EY72KQINM"),
            "GITHUB_API_KEY=\nDYNATRACE_" + M("api-key", "dt0c01.ST2EY72KQINM"));
}

}  // namespace
}  // namespace vorn::capture::redact
