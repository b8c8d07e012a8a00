// The model transports: route choice, the Signature Version 4 of direct calls (against vectors
// worked out by hand from the algorithm and against the fake's own verifier), the replies of
// both routes, and the helpers every model caller shares.
#include "codereview/models/bedrock_transport.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "support/endless_server.h"
#include "support/fake_model_service.h"
#include "support/temp_home.h"

namespace vorn::codereview {
namespace {

using test::ModelAnswer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// These sample values are inputs to the fixed hashes and signatures in kVectors, and the secret
// also feeds the published signing-key example below. Changing one of them means working those
// results out again.
constexpr const char* kAccess = "AKIDEXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr const char* kToken = "FQoGZXIvYXdzEXAMPLETOKEN";
// The colon is the character that shows how often an id was escaped: once gives %3A, twice gives
// %253A.
constexpr const char* kColonModel = "us.anthropic.claude-opus-4-5-20251101-v1:0";
// Signing takes the time as an argument, so a fixed one keeps the signatures repeatable. It shows
// up as 20250102 in the credential scope and as 20250102T030405Z in the date header.
constexpr std::time_t kJan2 = 1735787045;  // 2025-01-02T03:04:05Z

// Names are compared exactly, case included, and the first match wins. An absent header reads as
// "", so this helper cannot tell a missing header from an empty one; tests that care ask HasHeader
// instead.
std::string headerOf(const base::http::Request& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

std::string errText(const Error& e) { return e.text(); }

// The rows fix that a slash is escaped too, since the result has to stay one path segment, that a
// space becomes %20 and not a plus, and that text outside ASCII goes byte by byte in upper-case
// hex: the two bytes of é give %C3%A9.
TEST(AwsEscapePathSegment, KeepsUnreservedAndEscapesEveryOtherByte) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {kColonModel, "us.anthropic.claude-opus-4-5-20251101-v1%3A0"},
      {"arn:aws:bedrock:us-west-2:1:inference-profile/x",
       "arn%3Aaws%3Abedrock%3Aus-west-2%3A1%3Ainference-profile%2Fx"},
      {"a b+%", "a%20b%2B%25"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(awsEscapePathSegment(c.in), c.want) << c.in;
}

// The second escape works on the output of the first, so only the percent signs change: ":"
// becomes "%3A", and its "%" then becomes "%25", which gives "%253A".
TEST(BedrockPaths, ModelIdTravelsEscapedOnceAndIsSignedEscapedTwice) {
  EXPECT_EQ(bedrockRequestPath(kColonModel), "/model/us.anthropic.claude-opus-4-5-20251101-v1%3A0/invoke");
  EXPECT_EQ(bedrockCanonicalPath(kColonModel),
            "/model/us.anthropic.claude-opus-4-5-20251101-v1%253A0/invoke");
  // With a slash in the id, one missed escape would split it into two path segments and the invoke
  // suffix would belong to another path.
  EXPECT_EQ(bedrockRequestPath("arn:p/x"), "/model/arn%3Ap%2Fx/invoke");
  EXPECT_EQ(bedrockCanonicalPath("arn:p/x"), "/model/arn%253Ap%252Fx/invoke");
}

// A cap of 0 and one of -5 both turn into 6000, while 32000 passes through. An empty system prompt
// drops its key rather than sending an empty string.
TEST(BedrockRequestPayload, DefaultsCapAndLeavesOutAnEmptySystem) {
  // The comparison is byte for byte because these bytes get hashed: the same call builds the body
  // behind payload_hash in the vector test, so a new key order or added whitespace would break
  // that test as well.
  EXPECT_EQ(
      bedrockRequestPayload("", "{}", 0).value(),
      R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":6000,"messages":[{"role":"user","content":"{}"}]})");
  EXPECT_EQ(
      bedrockRequestPayload("sys", "x", -5).value(),
      R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":6000,"system":"sys","messages":[{"role":"user","content":"x"}]})");
  EXPECT_THAT(bedrockRequestPayload("", "x", 32000).value(), HasSubstr(R"("max_tokens":32000)"));
}

TEST(BedrockCanonicalRequest, SixPartsWithABlankLineAfterTheHeaders) {
  // The first empty line stands for a query string with nothing in it. Header values are trimmed,
  // each header ends its own line, and the separator after the block makes the second empty line.
  // The payload hash is placed as given, so "abc" comes out unchanged.
  std::string got = bedrockCanonicalRequest("POST", "/model/m/invoke",
                                            {{"content-type", "  application/json "}, {"host", "h"}}, "abc");
  EXPECT_EQ(got, "POST\n/model/m/invoke\n\ncontent-type:application/json\nhost:h\n\ncontent-type;host\nabc");
}

// The vectors below were worked out by hand: the canonical request written out from the steps
// of the algorithm, hashed, and signed with the derived key (a separate script, not this code).
struct SigV4Vector {
  // Empty means no session token: the header is then left out of the signed list as well, which is
  // why the two rows differ in their last field.
  const char* token;
  // Hex SHA-256 of the canonical request. Keeping it next to the signature tells a wrong canonical
  // form from a wrong key or string to sign.
  const char* canonical_hash;
  const char* signature;
  const char* signed_headers;
};
// Both rows share the keys, time, model and body; only the token differs. That alone adds a signed
// header and so changes both the hash and the signature.
constexpr SigV4Vector kVectors[] = {
    {"", "3cfcb85f8a7b284102618daf7d70cd7de0081cf7aebf8f389fea57b7e34742c9",
     "f6c8fc406a57f245faeccadc8a3caf6a6b36d888a26449e686041be39aa0b91a",
     "content-type;host;x-amz-content-sha256;x-amz-date"},
    {kToken, "dbb73d76c0c989744e150d7cc190c6567f56191595a80c95ff08de959817f6df",
     "4945935c50a79abd8516e0798e505ecc2757e9272f9426d8625876ec8eea00d7",
     "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token"},
};

// The request is built and signed for a given time but not sent, so the results can be compared
// with constants.
TEST(SignV4, MatchesHandWorkedVectors) {
  test::TempHome home;  // no VORN_BEDROCK_RUNTIME_URL: the region's public endpoint
  const std::string body = bedrockRequestPayload("", "{}", 0).value();
  // Written out instead of computed from body, so that a change in the payload builder shows here
  // first and not merely as an unexplained signature mismatch.
  const std::string payload_hash = "4d718edc1991586546db3b0768d636a96c19f7623d226dd654627d5dfc52783f";
  for (const auto& v : kVectors) {
    // The transport takes credentials and region, while the model, the body and the time come with
    // the request. One transport can therefore sign for several models.
    auto t = newDirectBedrockTransport(kAccess, kSecret, v.token, "us-west-2");
    auto req = t->newSignedRequest(kColonModel, body, kJan2).value();
    EXPECT_EQ(req.url,
              "https://bedrock-runtime.us-west-2.amazonaws.com/model/"
              "us.anthropic.claude-opus-4-5-20251101-v1%3A0/invoke");
    EXPECT_EQ(headerOf(req, "X-Amz-Date"), "20250102T030405Z");
    EXPECT_EQ(headerOf(req, "X-Amz-Content-Sha256"), payload_hash);
    // For the first vector both sides are "", because headerOf gives that for a header that is not
    // there.
    EXPECT_EQ(headerOf(req, "X-Amz-Security-Token"), v.token);
    // The credential scope is date, region, service and a fixed ending joined by slashes. The date
    // in it has to be the day of the X-Amz-Date header, here 20250102.
    EXPECT_EQ(headerOf(req, "Authorization"),
              std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20250102/us-west-2/bedrock/aws4_request, "
                          "SignedHeaders=") +
                  v.signed_headers + ", Signature=" + v.signature);

    // The same headers are listed again by hand, with lower-case names in sorted order, which is
    // how the algorithm wants them signed. The host takes part in the signature too, so a request
    // signed for one endpoint does not verify at another.
    std::vector<signedHeader> hs = {{"content-type", "application/json"},
                                    {"host", "bedrock-runtime.us-west-2.amazonaws.com"},
                                    {"x-amz-content-sha256", payload_hash},
                                    {"x-amz-date", "20250102T030405Z"}};
    // The dereference reads the first character, which is the terminating zero for an empty token.
    // Adding the header last keeps the names sorted, as x-amz-security-token comes after
    // x-amz-date.
    if (*v.token) hs.push_back({"x-amz-security-token", v.token});
    // If this fails, the canonical form is wrong. If only the Authorization check above fails,
    // look at the key derivation or the string to sign.
    EXPECT_EQ(hexSHA256(bedrockCanonicalRequest("POST", bedrockCanonicalPath(kColonModel), hs, payload_hash)),
              v.canonical_hash);
  }
}

TEST(SignV4, SigningKeyChainMatchesThePublishedDerivation) {
  // The signing-key example of the Signature Version 4 documentation (service "iam").
  std::string k = hmacSHA256(std::string("AWS4") + kSecret, "20120215");
  // Each raw digest is the key of the next step, so the order date, region, service, ending
  // matters and nothing may be turned into hex before the last step.
  k = hmacSHA256(k, "us-east-1");
  k = hmacSHA256(k, "iam");
  k = hmacSHA256(k, "aws4_request");
  EXPECT_EQ(base::crypto::Hex(k), "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// The access key here is a single space, which counts as blank even though the secret is set.
TEST(SignV4, BlankKeysAreRefusedBeforeAnythingIsSigned) {
  base::http::Request req;
  req.method = "POST";
  auto st = signV4(req, "h", "/", "", kJan2, bedrockCredentials{" ", kSecret, "", "us-west-2"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "Bedrock reviewer has no AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  // A refusal leaves the request as it was, so a caller cannot end up holding one with half of the
  // signing headers.
  EXPECT_TRUE(req.headers.empty());
}

// Ids are trimmed first. One that starts with "anthropic." gets "us." in front, and one that
// starts with "claude-" gets "us.anthropic.". Ids with a region prefix, ARNs and other vendors'
// ids pass unchanged, and the match is case-sensitive, so "Claude-x" passes unchanged too.
TEST(NormalizeBedrockModelID, PrefixesBareIdsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  anthropic.claude-x  ", "us.anthropic.claude-x"},
      {"claude-opus-4-6-v1", "us.anthropic.claude-opus-4-6-v1"},
      {"us.anthropic.claude-x", "us.anthropic.claude-x"},
      {"eu.anthropic.claude-x", "eu.anthropic.claude-x"},
      {"apac.x", "apac.x"},
      {"global.x", "global.x"},
      {"us-gov.x", "us-gov.x"},
      {"arn:aws:bedrock:us-west-2:1:inference-profile/x", "arn:aws:bedrock:us-west-2:1:inference-profile/x"},
      {"Claude-x", "Claude-x"},
      {"meta.llama", "meta.llama"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeBedrockModelID(c.in), c.want) << c.in;
}

// Rule order matters because the status alone does not decide. A 403 may mean a model that is not
// enabled, an action the policy denies, or rejected keys, and a 400 may carry a token error or a
// throttling error. The body text is therefore looked at before the plain status cases, and
// without regard to case for the account message.
TEST(DescribeBedrockFailure, FirstMatchingRuleDecides) {
  struct Case {
    // The number picks a rule, while the status text is quoted as it stands in the last, general
    // message. That message drops its colon when the body is empty, as the 502 and 500 rows show.
    int code;
    std::string status, body, want;
  } cases[] = {
      {400, "400 Bad Request", "Invocation with on-demand throughput isn't supported",
       "Bedrock model \"anthropic.m\" cannot be invoked on demand; use the inference profile ID "
       "\"us.anthropic.m\" instead "
       "(set VORN_REVIEW_BEDROCK_MODEL_A/_B)"},
      {403, "403 Forbidden", "Model is Not Available For This Account",
       "Bedrock model \"anthropic.m\" is not enabled for this AWS account in eu-west-1; request access in "
       "the Bedrock "
       "console or point VORN_REVIEW_BEDROCK_MODEL_A/_B at a model you can call"},
      {400, "400 Bad Request", "The provided model identifier is invalid.",
       "Bedrock does not know the model id \"anthropic.m\" in region eu-west-1: check the id "
       "(VORN_REVIEW_BEDROCK_MODEL_A/_B), or set AWS_REGION to a region where it is offered (vorn defaults "
       "to "
       "us-west-2)"},
      // A denied action is no rejected key: the permission and the model are named.
      {403, "403 Forbidden",
       R"({"message":"User: arn:aws:iam::123456789012:user/ci is not authorized to perform: bedrock:InvokeModel on )"
       R"(resource: arn:aws:bedrock:eu-west-1::foundation-model/anthropic.m because no identity-based policy allows )"
       R"(the bedrock:InvokeModel action"})",
       "AWS denied bedrock:InvokeModel on Bedrock model \"anthropic.m\" in eu-west-1: the credentials are "
       "valid, but "
       "their IAM policy does not allow it; grant it for this model, or point VORN_REVIEW_BEDROCK_MODEL_A/_B "
       "at a "
       "model it covers ({\"message\":\"User: arn:aws:iam::123456789012:user/ci is not authorized to "
       "perform: "
       "bedrock:InvokeModel on resource: arn:aws:bedrock:eu-west-1::foundation-model/anthropic.m because no "
       "identity-based policy allows the bedrock:InvokeModel action\"})"},
      {403, "403 Forbidden",
       R"({"Message":"not authorized to perform:bedrock:InvokeModelWithResponseStream"})",
       "AWS denied bedrock:InvokeModelWithResponseStream on Bedrock model \"anthropic.m\" in eu-west-1: the "
       "credentials are valid, but their IAM policy does not allow it; grant it for this model, or point "
       "VORN_REVIEW_BEDROCK_MODEL_A/_B at a model it covers "
       "({\"Message\":\"not authorized to perform:bedrock:InvokeModelWithResponseStream\"})"},
      {403, "403 Forbidden", "You are not authorized to perform this operation.",
       "AWS denied the call on Bedrock model \"anthropic.m\" in eu-west-1: the credentials are valid, but "
       "their IAM "
       "policy does not allow it; grant it for this model, or point VORN_REVIEW_BEDROCK_MODEL_A/_B at a "
       "model it "
       "covers (You are not authorized to perform this operation.)"},
      {403, "403 Forbidden", "",
       "AWS rejected the Bedrock credentials for anthropic.m in eu-west-1: check AWS_ACCESS_KEY_ID / "
       "AWS_SECRET_ACCESS_KEY, and AWS_SESSION_TOKEN if they are temporary ()"},
      {400, "400 Bad Request", "The security token included in the request is invalid",
       "AWS rejected the Bedrock credentials for anthropic.m in eu-west-1: check AWS_ACCESS_KEY_ID / "
       "AWS_SECRET_ACCESS_KEY, and AWS_SESSION_TOKEN if they are temporary (The security token included in "
       "the "
       "request is invalid)"},
      {400, "400 Bad Request", " ThrottlingException: slow down ",
       "Bedrock throttled anthropic.m in eu-west-1; retry, or lower review concurrency with "
       "VORN_REVIEW_FANOUT_CONCURRENCY (now 6) (ThrottlingException: "
       "slow down)"},
      {429, "429 Too Many Requests", "",
       "Bedrock throttled anthropic.m in eu-west-1; retry, or lower review concurrency with "
       "VORN_REVIEW_FANOUT_CONCURRENCY (now 6) ()"},
      {502, "502 Bad Gateway", "upstream",
       "Bedrock model anthropic.m in eu-west-1 returned 502 Bad Gateway: upstream"},
      {500, "500 Internal Server Error", "",
       "Bedrock model anthropic.m in eu-west-1 returned 500 Internal Server Error"},
  };
  // Whole messages are compared, because the user acts on the variable names and model ids in
  // them. Where the body is quoted it is trimmed, and an empty one leaves "()" behind.
  for (const auto& c : cases)
    EXPECT_EQ(describeBedrockFailure(c.code, c.status, c.body, "anthropic.m", "eu-west-1").text(), c.want)
        << c.body;
}

// Masking works in two ways: by the name of a header or field, which also covers values that
// belong to other credentials, and by the request's own values wherever they appear. The first
// rows use foreign keys, so only the names can catch them.
TEST(MaskSignedRequestSecrets, KeysTokensAndSignatureFieldsInEveryForm) {
  // All three values are set so that the rows naming no header can match by value. The secret
  // holds a slash and a plus, so its form-encoded spelling differs from the plain one.
  const bedrockCredentials creds{kAccess, kSecret, kToken, "us-west-2"};
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Authorization: AWS4-HMAC-SHA256 "
       "Credential=AKIAOTHERKEY00000000/20250102/us-west-2/bedrock/aws4_request, "
       "SignedHeaders=host;x-amz-date, Signature=0123abcd",
       "Authorization: AWS4-HMAC-SHA256 Credential=[redacted], SignedHeaders=host;x-amz-date, "
       "Signature=[redacted]"},
      {"x-amz-security-token: someone-elses-token\nnext", "x-amz-security-token: [redacted]\nnext"},
      {R"({"X-Amz-Security-Token":"tok-in-json","x":1})", R"({"X-Amz-Security-Token":"[redacted]","x":1})"},
      {R"({\"x-amz-security-token\": \"escaped\"})", R"({\"x-amz-security-token\": \"[redacted]\"})"},
      {"?X-Amz-Credential=AKIA%2F1&X-Amz-Signature=ff00&keep=1",
       "?X-Amz-Credential=[redacted]&X-Amz-Signature=[redacted]&keep=1"},
      // The request's own values wherever they stand, form-encoded too.
      {std::string("key ") + kAccess + " token " + kToken, "key [redacted] token [redacted]"},
      {"secret wJalrXUtnFEMI%2FK7MDENG%2BbPxRfiCYEXAMPLEKEY", "secret [redacted]"},
      // Nothing else changes.
      {"The security token included in the request is invalid",
       "The security token included in the request is invalid"},
      {"signature: mismatch; Credential=", "signature: mismatch; Credential="},
  };
  // The last rows guard against masking too much: the words "security token" in a sentence stay,
  // and so does a field name with no value after its equals sign.
  for (const auto& c : cases) EXPECT_EQ(maskSignedRequestSecrets(c.in, creds), c.want) << c.in;

  // An error's whole chain is masked, and the rest of it kept.
  Error e = Wrap(std::string("call ") + kToken, Err(std::string("cause ") + kAccess, ErrorKind::kTransport));
  // Set by hand so that the check below can tell whether the flag is carried over to the masked
  // copy.
  e.cancelled = true;
  auto t = newDirectBedrockTransport(kAccess, kSecret, kToken, "us-west-2");
  Error masked = maskBedrockError(e, t.get());
  // The outer text already contains the text of its cause, so masking only the innermost error
  // would still show the key through the outer one. Both links are checked.
  EXPECT_EQ(masked.text(), "call [redacted]: cause [redacted]");
  ASSERT_TRUE(masked.cause);
  EXPECT_EQ(masked.cause->text(), "cause [redacted]");
  // The kind was given to the inner error alone, and the masked chain must still answer to it, or
  // callers that branch on the kind would take another path.
  EXPECT_TRUE(masked.Is(ErrorKind::kTransport));
  EXPECT_TRUE(masked.cancelled);
}

// A gateway may echo the signed request in any encoding; real session tokens hold "/", "+" and
// "=", which PHP and .NET write as "\/", "\u002b" and "\u003d". Each value goes whole.
TEST(MaskSignedRequestSecrets, EchoedHeadersInEveryEncoding) {
  // The slashes, pluses and equals signs split the token into pieces. A mask that stopped at the
  // first of them would leave the rest readable, and the fragment checks below look for exactly
  // those pieces.
  const std::string token = "IQoJb3JpZ2luX2VjEXAMPLE/SESSION+TOKEN/part2+Zz==";
  const std::string credential = "ASIAOTHERKEY00000000/20250102/us-west-2/bedrock/aws4_request";
  const std::string signature = "5f3e9a0c1d2b";
  const std::string auth =
      "AWS4-HMAC-SHA256 Credential=" + credential + ", SignedHeaders=host;x-amz-date, Signature=" + signature;
  // Builds both the input and the expected reply, so the two can differ only in the masked values
  // and not in the JSON around them.
  auto json = [](const std::string& tok, const std::string& authorization) {
    return R"({"message":"rejected","headers":{"X-Amz-Security-Token":")" + tok + R"(","Authorization":")" +
           authorization + R"("}})";
  };
  auto php = [](std::string s) {
    std::string out;
    for (char c : s)
      out += c == '/' ? "\\/" : c == '+' ? "\\u002b" : c == '=' ? "\\u003d" : std::string(1, c);
    return out;
  };
  // The whole reply quoted once more as a JSON string.
  auto quoted = [](const std::string& s) {
    std::string out = R"({"error":")";
    for (char c : s) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return out + R"("})";
  };
  // The escaped equals sign after each field name stays in its own encoding and only the value
  // behind it is replaced, so the reply remains valid JSON of the same shape.
  const std::string phpWant = json("[redacted]",
                                   "AWS4-HMAC-SHA256 Credential\\u003d[redacted], SignedHeaders\\u003dhost;"
                                   "x-amz-date, Signature\\u003d[redacted]");
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"plain", "X-Amz-Security-Token: " + token + "\nAuthorization: " + auth,
       "X-Amz-Security-Token: [redacted]\nAuthorization: AWS4-HMAC-SHA256 Credential=[redacted], "
       "SignedHeaders=host;x-amz-date, Signature=[redacted]"},
      {"json", json(token, auth),
       json("[redacted]",
            "AWS4-HMAC-SHA256 Credential=[redacted], SignedHeaders=host;x-amz-date, Signature=[redacted]")},
      {"json with \\/ \\u002b \\u003d", json(php(token), php(auth)), phpWant},
      {"that reply quoted in JSON", quoted(json(php(token), php(auth))), quoted(phpWant)},
      {"form",
       "X-Amz-Security-Token=" + base::http::QueryEscape(token) +
           "&Authorization=" + base::http::QueryEscape(auth),
       "X-Amz-Security-Token=[redacted]&Authorization=AWS4-HMAC-SHA256+Credential%3D[redacted]%2C+"
       "SignedHeaders%3Dhost%3Bx-amz-date%2C+Signature%3D[redacted]"},
  };
  // Someone else's values by their names; the request's own token wherever it stands.
  const bedrockCredentials none{}, own{kAccess, kSecret, token, "us-west-2"};
  // With empty credentials only the names can lead to a value; with the request's own, the search
  // by value runs as well. Both must give the same text, so the two ways may not garble each
  // other's output or leave a marker within a marker.
  for (const auto& c : cases) {
    for (const auto* creds : {&none, &own}) {
      const std::string got = maskSignedRequestSecrets(c.in, *creds);
      EXPECT_EQ(got, c.want) << c.name;
      // Equality already implies this much, but the fragments say which piece of a value was left:
      // "SESSION" means the mask stopped at a slash, "Zz" that it stopped at a plus.
      for (const char* part :
           {"IQoJ", "SESSION", "part2", "Zz", "ASIAOTHERKEY", "20250102", "aws4_request", "5f3e9a"})
        EXPECT_THAT(got, ::testing::Not(HasSubstr(part))) << c.name;
    }
  }
  // A token alone, in a text that names it by no header.
  EXPECT_EQ(maskSignedRequestSecrets("seen: " + php(token) + " and " + base::http::QueryEscape(token), own),
            "seen: [redacted] and [redacted]");
}

// Verdicts are the judge's: each caller names what its answer would have carried.
TEST(DescribeTruncatedCompletion, NamesTheCallerWhatItLostAndKeepsTheCause) {
  // The label does two jobs: it opens the message and it selects the noun for what was lost, so
  // "judge" has to lead to "verdicts" and not to "findings".
  struct Case {
    const char* label;
    int cap;
    const char* lost;
  } cases[] = {{"AI review", 6000, "findings"},
               {"judge", 32000, "verdicts"},
               {"de-duplication", 4000, "same-defect answers"}};
  for (const auto& c : cases) {
    // The parser's error is passed in as the cause. Its text ends up in parentheses in the
    // message, and the error itself stays reachable through cause.
    Error e = describeTruncatedCompletion(c.label, c.cap, Err("unexpected end of input"));
    EXPECT_EQ(e.text(), fmt::format("{} response stopped at the {}-token output cap before its JSON was "
                                    "complete, so no {} could be read (unexpected end of input)",
                                    c.label, c.cap, c.lost));
    ASSERT_TRUE(e.cause);
    EXPECT_EQ(e.cause->text(), "unexpected end of input");
    // A refusal uses the same choice of noun but has no cap to mention, since the model stopped by
    // itself.
    EXPECT_EQ(describeRefusedCompletion(c.label, Err("x")).text(),
              fmt::format("{} model refused to answer (stop reason refusal), so no {} could be read (x)",
                          c.label, c.lost));
  }
}

// The decision rests on the first thing in the reply after whitespace and an opening code fence. A
// brace there means an object, even one cut short; other text means prose, even if an object
// follows later. An empty or blank reply is neither and gives false.
TEST(AnsweredProse, OnlyAReplyThatOpensWithNoObject) {
  struct Case {
    std::string reply;
    bool prose;
  } cases[] = {
      {"I can't help with verifying these findings.", true},
      {"Here it is: {\"results\":", true},
      {"  {\"results\":[{\"candidate_id\":", false},  // cut short
      {"```json\n{\"recommendations\":[", false},
      {"```\nSorry, no.", true},
      {"", false},
      {" \n ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(answeredProse(c.reply), c.prose) << c.reply;
}

TEST(MustJSON, EncodesCompactAndReplacesInvalidUTF8) {
  base::json::OJson v = {{"b", 1}, {"a", "<x>\xff"}};
  EXPECT_EQ(mustJSON(v).value(), "{\"b\":1,\"a\":\"\\u003cx\\u003e\xEF\xBF\xBD\"}");
}

// The score is the number of expected keys the object has, from 0 to 2. The search takes the
// highest score and treats 0 as no answer.
int answerKeys(const base::json::Json& o) {
  int n = 0;
  for (const char* k : {"recommendations", "overview"}) n += o.contains(k) ? 1 : 0;
  return n;
}

// Candidates are tried from left to right and a later one wins only with a higher score, so a tie
// keeps the first. An object that scores is not searched inside, while one that scores 0 is: the
// wrapper row returns its inner object. The result is "" when nothing scores.
TEST(PickAnsweringJSONObject, FindsTheBestCompleteObject) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"prose around", "Here you go: {\"recommendations\":[]} hope it helps {", R"({"recommendations":[]})"},
      {"fenced", "```json\n{\"overview\":\"o\",\"recommendations\":[{\"t\":\"}\"}]}\n```",
       "{\"overview\":\"o\",\"recommendations\":[{\"t\":\"}\"}]}"},
      {"tie keeps first", R"({"overview":"a"} {"recommendations":[]})", R"({"overview":"a"})"},
      {"higher later wins", R"({"overview":"a"} {"overview":"b","recommendations":[]})",
       R"({"overview":"b","recommendations":[]})"},
      {"inner of a zero scorer", R"({"wrapper":{"recommendations":[1]}})", R"({"recommendations":[1]})"},
      {"nested in a scorer not tried", R"({"overview":"x","inner":{"overview":"y","recommendations":[]}})",
       R"({"overview":"x","inner":{"overview":"y","recommendations":[]}})"},
      {"broken then good", R"({"recommendations": [} {"recommendations":[]})", R"({"recommendations":[]})"},
      {"no brace", "nothing to see", ""},
      {"incomplete", R"({"recommendations":[)", ""},
      // A brace in prose, then an odd number of quotes: read from it, the answer is string content.
      {"stray brace before",
       "In Go, write `fmt.Printf(\"{\")`. Answer:\n{\"overview\":\"o\",\"recommendations\":[]}",
       R"({"overview":"o","recommendations":[]})"},
      {"stray brace in a fence",
       "```go\nfmt.Printf(\"{\")\n```\n```json\n{\"overview\":\"o\",\"recommendations\":[]}\n```",
       R"({"overview":"o","recommendations":[]})"},
      {"stray brace closing after the answer", R"(Say {" here. {"overview":"o"} and "} ok)",
       R"({"overview":"o"})"},
      {"better answer after a stray brace",
       R"({"overview":"a"} then {"x and {"overview":"b","recommendations":[]})",
       R"({"overview":"b","recommendations":[]})"},
  };
  // The winner comes back as the text found in the input. Braces inside strings do not count for
  // its end, so the "}" in the fenced row does not cut the object short.
  for (const auto& c : cases) EXPECT_EQ(pickAnsweringJSONObject(c.in, answerKeys), c.want) << c.name;
}

// A reply that is mostly braces is searched in a few passes at most, and a stop request ends the
// search.
TEST(PickAnsweringJSONObject, BracesByTheMegabyteTakeOnePass) {
  // The same answer ends most of the inputs below, so an empty expected result means the search
  // gave up or took the answer for part of something else, not that no answer was there.
  const std::string answer = R"({"overview":"o","recommendations":[]})";
  std::string wrapped;
  // Each round opens one more object around the answer, and the closing braces added afterwards
  // balance them. The input is valid, yet the expected result is "": nesting this deep is not
  // followed down to the answer.
  for (int i = 0; i < 20000; i++) wrapped += R"({"a":)";
  wrapped += answer + std::string(20000, '}');
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"unmatched", std::string(1 << 20, '{'), ""},
      {"answer after them", std::string(1 << 20, '{') + " " + answer, answer},
      {"unmatched inside a list", R"({"a":[)" + std::string(1 << 20, '{') + answer, answer},
      {"in an unclosed string", "{\"" + std::string(1 << 20, '{'), ""},
      {"wrapped twenty thousand deep", wrapped, ""},
      {"even quotes after them", std::string(1 << 19, '{') + std::string(1 << 19, '"') + answer, answer},
      // Each new start meets the next stray brace; the search gives up after a few.
      {"a stray brace on every line",
       [&] {
         std::string s;
         // Read from one of these braces, the next quote opens a string that runs to the first
         // quote of the following line, and right after it stands the next brace. Each attempt
         // therefore breaks one line further on, which is the pattern that would make a search
         // starting over at each brace slow.
         for (int i = 0; i < (1 << 16); i++) s += "fmt.Printf(\"{\")\n";
         return s + answer;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    // Taken inside the loop, after the inputs were built, so each row is timed alone and the cost
    // of making megabyte strings is not counted.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(pickAnsweringJSONObject(c.in, answerKeys), c.want) << c.name;
    // A search that went back over the input per brace would take minutes; a loaded machine, a second.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
  }

  // The stop is requested before the first call, so both searches below start out already
  // cancelled.
  std::stop_source stop;
  stop.request_stop();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(pickAnsweringJSONObject(std::string(1 << 20, '{') + answer, answerKeys, stop.get_token()), "");
  // Even a short input that is a complete answer gives "" once a stop is requested. A caller must
  // therefore check the token before it reads "" as a reply without an answer.
  EXPECT_EQ(pickAnsweringJSONObject(answer, answerKeys, stop.get_token()), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
}

// ---- route choice ----

class TransportPlanTest : public ::testing::Test {
 protected:
  // Tests start with the cloud switched off, so that only those that set VORN_CLOUD_URL can reach
  // the cloud route.
  void SetUp() override {
    home.Set("VORN_CREDENTIAL_STORE", "file");
    home.Set("VORN_CLOUD_URL", "off");
  }
  // GoogleTest builds a new fixture object for each test, so variables set through this member
  // belong to one test and the order of tests does not matter.
  test::TempHome home;
};

// The start of both refusals below. With the cloud off it is the whole message; with the cloud on
// but nobody signed in, a hint about signing in follows it.
constexpr std::string_view kNoKeys =
    "Bedrock reviewer has no AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (plus "
    "AWS_SESSION_TOKEN "
    "for temporary credentials)";

// Everything the cloud route needs is set as well, so the result shows a preference and not a lack
// of choice. The key values carry spaces to show that they are trimmed before they are used for
// signing.
TEST_F(TransportPlanTest, AwsKeysWinEvenWhenSignedIn) {
  home.Set("VORN_CLOUD_URL", "http://127.0.0.1:9");
  home.Set("GH_TOKEN", "gho_x");
  home.Set("AWS_ACCESS_KEY_ID", " AK ");
  home.Set("AWS_SECRET_ACCESS_KEY", " SK ");
  home.Set("AWS_SESSION_TOKEN", " ST ");
  auto plan = resolveBedrockTransportPlan();
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->Kind, "direct");
  EXPECT_EQ(plan->creds.accessKey, "AK");
  EXPECT_EQ(plan->creds.secretKey, "SK");
  EXPECT_EQ(plan->creds.sessionToken, "ST");
  // No region variable is set here, so this is the default.
  EXPECT_EQ(plan->creds.region, "us-west-2");
  EXPECT_EQ(plan->newTransport()->detail(), "direct AWS credentials (us-west-2)");
}

// AWS_REGION is asked first, then AWS_DEFAULT_REGION, then the default applies. A value of blanks
// counts as unset, so the spaces in AWS_REGION let " eu-central-1 " through, and that is trimmed.
TEST_F(TransportPlanTest, RegionComesFromTheFirstNonBlankVariable) {
  EXPECT_EQ(bedrockRegionFromEnv(), "us-west-2");
  home.Set("AWS_REGION", "  ");
  home.Set("AWS_DEFAULT_REGION", " eu-central-1 ");
  EXPECT_EQ(bedrockRegionFromEnv(), "eu-central-1");
  home.Set("AWS_REGION", "ap-south-1");
  EXPECT_EQ(bedrockRegionFromEnv(), "ap-south-1");
}

// The region becomes part of the endpoint's host name, bedrock-runtime.REGION.amazonaws.com. A
// slash in it would end the host early and send the signed request elsewhere, so a value that does
// not look like a region name stops the plan before a transport exists.
TEST_F(TransportPlanTest, ARegionThatIsNoRegionNameIsRefused) {
  home.Set("AWS_ACCESS_KEY_ID", "AK");
  home.Set("AWS_SECRET_ACCESS_KEY", "SK");
  for (const char* bad : {"evil.example.com/x", "US-WEST-2", "us west"}) {
    home.Set("AWS_REGION", bad);
    auto plan = resolveBedrockTransportPlan();
    ASSERT_FALSE(plan) << bad;
    EXPECT_THAT(plan.error().text(), HasSubstr("is not a region name"));
  }
}

TEST_F(TransportPlanTest, WithoutKeysTheCloudDecides) {
  home.Set("AWS_ACCESS_KEY_ID", "AK");  // one key alone counts as none
  auto off = resolveBedrockTransportPlan();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), kNoKeys);

  // The cloud is now on but there is no sign-in. The trailing slash is there on purpose and must
  // be gone from cloudURL further down, or paths joined to it would start with two slashes.
  home.Set("VORN_CLOUD_URL", "http://127.0.0.1:9/");
  auto anonymous = resolveBedrockTransportPlan();
  ASSERT_FALSE(anonymous);
  EXPECT_THAT(anonymous.error().text(),
              StartsWith(std::string(kNoKeys) +
                         "; or sign in with `vorn auth login` to review through VORN Cloud ("));

  // The token counts as a sign-in, and now the same environment gives a plan. The lone access key
  // from the start is still set and still does not matter.
  home.Set("GH_TOKEN", "gho_x");
  auto plan = resolveBedrockTransportPlan();
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->Kind, "cloud");
  EXPECT_EQ(plan->cloudURL, "http://127.0.0.1:9");
  EXPECT_EQ(plan->newTransport()->detail(), "VORN Cloud (http://127.0.0.1:9)");
  EXPECT_EQ(plan->newTransport()->detail(), plan->newTransport()->detail());
  // Without a configured client there is no address to show, so the description is the bare name.
  cloudBedrockTransport bare;
  EXPECT_EQ(bare.detail(), "VORN Cloud");
}

// ---- calls against the fake model service ----

// Holds the reply to the path for 30 s (less when the server stops), runs the call with a context
// that is cancelled once the request has arrived, and gives the result and how long the call took.
template <class Call>
std::pair<Result<bedrockCompletion>, std::chrono::steady_clock::duration> cancelledInFlight(
    test::FakeModelService& fake, const std::string& path, Call call) {
  // The delay is far longer than the limits the callers check, so a call that ignored its stop
  // token would fail on time and not pass by luck.
  fake.Server().Route("POST", path,
                      [](const test::RecordedRequest&) { return test::FakeReply{.delay_ms = 30000}; });
  // Declared before the thread that uses it by reference. Locals are destroyed in reverse order
  // and the jthread joins in its destructor, so the stop source outlives the thread.
  std::stop_source stop;
  std::jthread canceller([&] {
    // The stop is requested only after the request has reached the server, which makes this a
    // cancellation in flight and not one before sending. If nothing arrives within ten seconds no
    // stop is requested at all.
    if (fake.Server().WaitForRequests(1, std::chrono::seconds(10))) stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = call(Context{.stop = stop.get_token()});
  return {std::move(r), std::chrono::steady_clock::now() - start};
}

// Direct calls go to a local fake through the endpoint variable, and the fake checks each
// signature with the same secret and region. A success here therefore covers the whole way from
// payload to signed request to parsed reply.
class DirectCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The added slash must not show up twice in the request path; the raw path checked in the
    // first test would reveal it.
    home.Set("VORN_BEDROCK_RUNTIME_URL", fake.URL() + "/");
    fake.RequireSigV4(kSecret, "us-west-2");
  }
  // Makes a new transport for each call, so tests can mix calls with and without a session token.
  // The cap of 0 asks for the default of 6000.
  Result<bedrockCompletion> call(std::string_view model, std::string_view input, std::string token = "",
                                 std::string_view system = "sys") {
    auto t = newDirectBedrockTransport(kAccess, kSecret, std::move(token), "us-west-2");
    return t->complete(Context{}, model, system, input, 0);
  }
  test::TempHome home;
  test::FakeModelService fake;
};

// The fake picks an answer by model and by a key in the user message, with "" matching the rest.
// {"diff":"x"} gets the canned answer, and {"other":1} falls through to the echo.
TEST_F(DirectCallTest, SignedCallRoutesByModelAndMessageKeys) {
  fake.On(kColonModel, "diff", ModelAnswer::Canned("  for the diff  ", "max_tokens"));
  fake.On(kColonModel, "", ModelAnswer::Echo());

  auto a = call(kColonModel, R"({"diff":"x"})", kToken);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Text, "for the diff");
  // The stop reason "max_tokens" is what marks a reply as cut off; the echo below ends normally
  // and is not marked.
  EXPECT_TRUE(a->truncated());

  auto b = call(kColonModel, R"({"other":1})");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->Text, R"({"other":1})");
  EXPECT_FALSE(b->truncated());

  // The streamed index is evaluated only when the check fails, and then the list has at least one
  // entry.
  EXPECT_TRUE(fake.SignatureFailures().empty()) << fake.SignatureFailures()[0];
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].model, kColonModel);
  // The path as it went over the wire, escaped once, although the signature was made over the path
  // escaped twice.
  EXPECT_EQ(calls[0].request.raw_path, "/model/us.anthropic.claude-opus-4-5-20251101-v1%3A0/invoke");
  EXPECT_EQ(calls[0].request.Header("X-Amz-Security-Token"), kToken);
  EXPECT_THAT(calls[0].request.Header("Authorization"),
              HasSubstr("x-amz-date;x-amz-security-token, Signature="));
  // Asks for the header's presence, which the vector test could not do: without a token it must be
  // absent, not empty.
  EXPECT_FALSE(calls[1].request.HasHeader("X-Amz-Security-Token"));
  EXPECT_EQ(calls[0].system, "sys");
  EXPECT_EQ(calls[0].max_tokens, 6000);
  EXPECT_EQ(calls[0].anthropic_version, "bedrock-2023-05-31");
  EXPECT_EQ(calls[0].request.Header("Accept"), "application/json");
}

TEST_F(DirectCallTest, TheVerifierCatchesAWrongSecret) {
  auto t = newDirectBedrockTransport(kAccess, "not-the-secret", "", "us-west-2");
  auto r = t->complete(Context{}, "m", "", "{}", 0);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("AWS rejected the Bedrock credentials for m in us-west-2"));
  ASSERT_EQ(fake.SignatureFailures().size(), 1u);
  // The fake's own record shows that the request got as far as the signature comparison and was
  // not turned away for a missing header.
  EXPECT_THAT(fake.SignatureFailures()[0], StartsWith("signature "));
  EXPECT_THAT(r.error().text(), ::testing::Not(HasSubstr("not-the-secret")));
}

TEST_F(DirectCallTest, RepliesAndFaults) {
  // Each model id names the reply it triggers, so one fake serves all the cases and the id in an
  // error tells which one failed.
  fake.On("status500", "", ModelAnswer::Status(500, ""));
  fake.On("throttled", "", ModelAnswer::Status(400, R"({"message":"ThrottlingException"})"));
  fake.On(
      "other-blocks", "",
      ModelAnswer::Status(200, R"({"content":[{"type":"tool_use","text":"x"}],"stop_reason":"end_turn"})"));
  // A block without a type counts as text, so "a" and "b " join to "ab " and are trimmed to "ab".
  // The tool_use block above has a text field too, but its type rules it out and the reply counts
  // as empty.
  fake.On("untyped", "",
          ModelAnswer::Status(
              200, R"({"content":[{"text":"a"},{"type":"text","text":"b "}],"stop_reason":"end_turn"})"));
  fake.On("garbage", "", ModelAnswer::Status(200, "not json"));
  fake.On("dropped", "", ModelAnswer::Drop());
  // The filler alone is as long as the limit, so the JSON around it takes the body just past it.
  fake.On("huge", "",
          ModelAnswer::Status(200, R"({"content":[{"type":"text","text":")" +
                                       std::string(kBedrockReplyLimit, 'x') + R"("}]})"));

  EXPECT_EQ(errText(call("status500", "{}").error()),
            "Bedrock model status500 in us-west-2 returned 500 Internal Server Error");
  EXPECT_THAT(errText(call("throttled", "{}").error()),
              StartsWith("Bedrock throttled throttled in us-west-2"));
  EXPECT_EQ(errText(call("other-blocks", "{}").error()), "Bedrock model other-blocks returned no content");
  EXPECT_EQ(call("untyped", "{}").value().Text, "ab");
  EXPECT_THAT(errText(call("garbage", "{}").error()), StartsWith("decode Bedrock response for garbage: "));
  // A dropped connection has no status to describe, so the message names the call and not a reply.
  EXPECT_THAT(errText(call("dropped", "{}").error()),
              StartsWith("call Bedrock model dropped in us-west-2: "));
  EXPECT_THAT(
      errText(call("huge", "{}").error()),
      ::testing::EndsWith("reply larger than the " + std::to_string(kBedrockReplyLimit) + "-byte limit"));
  // A blank model id is refused with its own message, as it would otherwise leave an empty segment
  // in the request path.
  EXPECT_EQ(errText(call("  ", "{}").error()), "Bedrock request has no model");
}

// A body made ahead of the call is the one the call would build, sent as it is and signed for
// each model it goes to; a route that cannot take one makes none.
TEST_F(DirectCallTest, ABodyMadeAheadIsSentForEachModel) {
  fake.SetDefault(ModelAnswer::Echo());
  auto t = newDirectBedrockTransport(kAccess, kSecret, "", "us-west-2");
  // Preparing the body once saves building the same JSON again for each model. It holds no model
  // id, which travels in the path, so one body fits them all.
  const std::string body = t->prepareBody("sys", R"({"brief":"x"})", 0);
  EXPECT_EQ(body, bedrockRequestPayload("sys", R"({"brief":"x"})", 0).value());
  for (const char* model : {"anthropic.a", "anthropic.b"}) {
    // The system prompt, input and cap are still passed beside the body, and they must be the ones
    // it was made from.
    auto r = t->complete(Context{}, model, "sys", R"({"brief":"x"})", 0, body);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Text, R"({"brief":"x"})");
  }
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Equal bytes matter here, since the payload hash is part of the signature. The path differs per
  // model, so each request still needs a signature of its own.
  for (const auto& c : calls) EXPECT_EQ(c.request.body, body) << c.model;
  EXPECT_TRUE(fake.SignatureFailures().empty()) << fake.SignatureFailures()[0];
  cloudBedrockTransport cloud;
  // An empty string is how a route says that it has no prepared body.
  EXPECT_EQ(cloud.prepareBody("sys", "{}", 0), "");
}

TEST_F(DirectCallTest, PeersThatEchoRedirectOrNeverEndLearnAndShowNothing) {
  // A gateway that quotes the whole request back in its refusal.
  fake.Server().Route("POST", "/model/echo/invoke", [](const test::RecordedRequest& r) {
    // Copies all received headers, the signed ones among them, into the refusal, so the error text
    // would carry the credentials if nothing masked them.
    std::string dump;
    for (const auto& [k, v] : r.headers) dump += k + ": " + v + "\n";
    return test::FakeReply{403, "denied; you sent:\n" + dump};
  });
  // The target of the redirect. It exists only to show that no request reaches it.
  test::FakeServer elsewhere;
  fake.Server().Route("POST", "/model/moved/invoke", [&](const test::RecordedRequest&) {
    return test::FakeReply{307, "try over there", {{"Location", elsewhere.URL() + "/model/moved/invoke"}}};
  });
  auto t = newDirectBedrockTransport(kAccess, kSecret, kToken, "us-west-2");
  auto echoed = t->complete(Context{}, "echo", "", "{}", 0);
  ASSERT_FALSE(echoed);
  const std::string text = echoed.error().text();
  EXPECT_THAT(text, StartsWith("AWS rejected the Bedrock credentials for echo in us-west-2"));
  EXPECT_THAT(text, HasSubstr("X-Amz-Security-Token: [redacted]"));
  // The echoed authorization header goes whole, as the secret catalogue takes one.
  EXPECT_THAT(text, HasSubstr("[REDACTED:bearer:"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Credential=")));
  EXPECT_THAT(text, HasSubstr("Signature=[redacted]"));
  for (std::string_view secret : {kAccess, kSecret, kToken})
    EXPECT_THAT(text, ::testing::Not(HasSubstr(secret)));

  // A 307 asks the client to repeat the same method and body at the new address, which would hand
  // over the user's code and the signed headers. The redirect is reported as a failed call
  // instead.
  auto moved = t->complete(Context{}, "moved", "", R"({"brief":"the user's code"})", 0);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(),
            "Bedrock model moved in us-west-2 returned 307 Temporary Redirect: try over there");
  EXPECT_TRUE(elsewhere.Requests().empty());

  // This peer keeps sending, so waiting for the end of the reply would not return. The size limit
  // has to end the call, which is why the kind checked is kTooLarge.
  test::EndlessServer endless;
  // Changed before the next transport is made; the one above was made for the fake.
  home.Set("VORN_BEDROCK_RUNTIME_URL", endless.URL());
  auto flooded =
      newDirectBedrockTransport(kAccess, kSecret, kToken, "us-west-2")->complete(Context{}, "m", "", "{}", 0);
  ASSERT_FALSE(flooded);
  EXPECT_TRUE(flooded.error().Is(ErrorKind::kTooLarge)) << flooded.error().text();
}

// The stop comes before complete is called, so the fake must see no request at all, not one that
// is broken off.
TEST_F(DirectCallTest, CancelledBeforeSendingSendsNothing) {
  std::stop_source stop;
  stop.request_stop();
  auto t = newDirectBedrockTransport(kAccess, kSecret, "", "us-west-2");
  auto r = t->complete(Context{.stop = stop.get_token()}, "m", "", "{}", 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsCancelled());
  EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(DirectCallTest, CancellingTheContextEndsTheCallInFlight) {
  auto t = newDirectBedrockTransport(kAccess, kSecret, "", "us-west-2");
  auto [r, took] = cancelledInFlight(fake, "/model/m/invoke",
                                     [&](const Context& ctx) { return t->complete(ctx, "m", "", "{}", 0); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsCancelled()) << r.error().text();
  // The text names the model and region first and the failed request after that, and it still
  // counts as cancelled although it is wrapped like other transport errors.
  EXPECT_EQ(r.error().text(), "call Bedrock model m in us-west-2: Post \"" + fake.URL() +
                                  "/model/m/invoke\": context canceled");
  // The reply is held for 30 seconds, so coming back within two shows that the stop ended the
  // wait.
  EXPECT_LT(took, std::chrono::seconds(2));
}

// Here the address of the fake serves as the cloud URL and a token as the sign-in, with no AWS
// keys set, so resolving the plan leads to the cloud route.
class CloudCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.Set("VORN_CREDENTIAL_STORE", "file");
    home.Set("VORN_CLOUD_URL", fake.URL());
    home.Set("GH_TOKEN", "gho_cloudtoken");
  }
  // Goes through the real route choice and not a constructor, so these tests also cover how a plan
  // becomes a transport. The check is not a fatal one because GoogleTest allows those only in
  // functions that return void.
  std::shared_ptr<const bedrockTransport> transport() {
    auto plan = resolveBedrockTransportPlan();
    EXPECT_TRUE(plan) << plan.error().text();
    return plan->newTransport();
  }
  test::TempHome home;
  test::FakeModelService fake;
};

// The spaces around the model id must arrive at the proxy as they were given, and the fake answers
// only to that exact id. The answer text, in contrast, is trimmed.
TEST_F(CloudCallTest, ProxyCarriesTheModelUnchangedAndTheCap) {
  fake.On(" anthropic.m ", "brief", ModelAnswer::Canned(" answer ", "end_turn"));
  auto r = transport()->complete(Context{}, " anthropic.m ", "", R"({"brief":1})", -1);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Text, "answer");
  EXPECT_EQ(r->StopReason, "end_turn");
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].route, "cloud");
  // The caller's -1 became the default cap before the body was sent, by the same rule as on the
  // direct route.
  EXPECT_EQ(calls[0].max_tokens, 6000);
  EXPECT_EQ(calls[0].anthropic_version, "bedrock-2023-05-31");
  EXPECT_EQ(calls[0].request.Header("Authorization"), "Bearer gho_cloudtoken");
  auto body = base::json::Parse(calls[0].request.body).value();
  // As on the direct route, an empty system prompt leaves the key out.
  EXPECT_FALSE(body.contains("system"));
}

TEST_F(CloudCallTest, FailuresNameTheModel) {
  fake.On("bad", "", ModelAnswer::Status(502, "upstream down"));
  // Three spaces are empty after trimming, so a reply with status 200 still counts as a failure.
  fake.On("empty", "", ModelAnswer::Canned("   "));
  auto t = transport();
  EXPECT_EQ(errText(t->complete(Context{}, "bad", "", "{}", 0).error()),
            "VORN Cloud Bedrock call for bad failed: vorn cloud request /vorn/bedrock/fight: status 502 Bad "
            "Gateway: "
            "upstream down");
  EXPECT_EQ(errText(t->complete(Context{}, "empty", "", "{}", 0).error()),
            "VORN Cloud returned no content for Bedrock model empty");
  // A transport built without a client reports an error when called, so a missing setup shows up
  // as a failed review and not as a crash.
  cloudBedrockTransport bare;
  EXPECT_EQ(errText(bare.complete(Context{}, "m", "", "{}", 0).error()), "Bedrock reviewer has no transport");
}

TEST_F(CloudCallTest, CancellingTheContextEndsTheCallInFlight) {
  auto t = transport();
  auto [r, took] = cancelledInFlight(fake, "/vorn/bedrock/fight",
                                     [&](const Context& ctx) { return t->complete(ctx, "m", "", "{}", 0); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsCancelled()) << r.error().text();
  // The cloud client adds its own step to the chain, "send vorn cloud request", and the stop must
  // still be recognised through that extra link.
  EXPECT_EQ(r.error().text(), "VORN Cloud Bedrock call for m failed: send vorn cloud request: Post \"" +
                                  fake.URL() + "/vorn/bedrock/fight\": context canceled");
  EXPECT_LT(took, std::chrono::seconds(2));
}

}  // namespace
}  // namespace vorn::codereview
