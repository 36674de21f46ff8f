// The upload address rule over hostile addresses: one parse decides, and the host the request
// would go to is the host that was checked. Also the Content-Type rule and the progress payload.

#include <gtest/gtest.h>

#include "transfer/cloud_upload.hpp"

namespace corvanta::cloud_upload {
namespace {

constexpr std::string_view kSuffix = ".r2.example.com";

TEST(UploadAddress, OnlyASignedHttpsAddressBelowTheSuffixPasses) {
  struct Case {
    std::string url;
    std::string verdict;  // "ok" or the error text
    std::string host = {};  // for "ok": the host the request goes to
  };
  const std::string ok = "ok";
  const std::string refused(kOnlySignedUpload);
  const std::string invalid(kInvalidAddress);
  const std::vector<Case> cases = {
      {"https://acct.r2.example.com/bucket/k.mp4?X-Amz-Signature=abc", ok, "acct.r2.example.com"},
      {"https://acct.r2.example.com:8443/k?a=1&X-Amz-Signature=", ok, "acct.r2.example.com"},
      {"https://a.b.r2.example.com/k?X-Amz-Signature", ok, "a.b.r2.example.com"},
      // Scheme and host are compared in lower case.
      {"HTTPS://ACCT.R2.EXAMPLE.COM/k?X-Amz-Signature=1", ok, "ACCT.R2.EXAMPLE.COM"},
      // The parameter name is form-decoded before it is compared.
      {"https://acct.r2.example.com/k?X%2DAmz%2DSignature=1", ok, "acct.r2.example.com"},
      // Percent-encoding in the host is decoded by the one parser, and the decoded host is checked.
      {"https://acct.r2%2Eexample.com/k?X-Amz-Signature=1", ok, "acct.r2.example.com"},
      {"https://evil.test%2F.r2.example.com/k?X-Amz-Signature=1", invalid},
      {"http://acct.r2.example.com/k?X-Amz-Signature=1", refused},
      {"ftp://acct.r2.example.com/k?X-Amz-Signature=1", refused},
      {"https://r2.example.com/k?X-Amz-Signature=1", refused},     // the bare endpoint domain
      {"https://.r2.example.com/k?X-Amz-Signature=1", refused},    // an empty label
      {"https://a..r2.example.com/k?X-Amz-Signature=1", refused},  // an empty label before the dot
      {"https://acct.r2.example.com./k?X-Amz-Signature=1", refused},  // trailing dot
      {"https://acct.r2.example.com.evil.test/k?X-Amz-Signature=1", refused},
      {"https://acctr2.example.com/k?X-Amz-Signature=1", refused},
      {"https://user@acct.r2.example.com/k?X-Amz-Signature=1", refused},
      {"https://user:pw@acct.r2.example.com/k?X-Amz-Signature=1", refused},
      {"https://:pw@acct.r2.example.com/k?X-Amz-Signature=1", refused},
      {"https://@acct.r2.example.com/k?X-Amz-Signature=1", refused},
      // A web parser reads the backslash as a slash and the host as acct...; this parser reads
      // userinfo and host evil.test. Whichever it is, the request would go where this parse says,
      // and that is refused.
      {"https://acct.r2.example.com\\@evil.test/k?X-Amz-Signature=1", refused},
      {"https://evil.test\\.r2.example.com/k?X-Amz-Signature=1", invalid},
      {"https://acct.r2.example.com/k?x-amz-signature=1", refused},
      {"https://acct.r2.example.com/k?X-Amz-Signaturex=1", refused},
      {"https://acct.r2.example.com/k", refused},
      {"https://acct.r2.example.com/k#X-Amz-Signature=1", refused},
      {"https://acct.r2.example.com/k?a=X-Amz-Signature", refused},
      {"https://[::1]/k?X-Amz-Signature=1", refused},
      {"https://127.0.0.1/k?X-Amz-Signature=1", refused},
      {"not a url", invalid},
      {"", invalid},
      {" https://acct.r2.example.com/k?X-Amz-Signature=1", invalid},
      {"https://acct.r2.example.com/a b?X-Amz-Signature=1", invalid},
      {"https://acct r2.example.com/k?X-Amz-Signature=1", invalid},
      {std::string("https://acct.r2.example.com/k?X-Amz-Signature=1") + '\0', invalid},
  };
  for (const Case& c : cases) {
    auto parsed = UploadAddress::parse(c.url, kSuffix);
    const std::string verdict = parsed ? ok : parsed.error();
    EXPECT_EQ(verdict, c.verdict) << c.url;
    if (parsed && c.verdict == ok) {
      EXPECT_EQ(parsed->host(), c.host) << c.url;
    }
  }
}

TEST(UploadAddress, ASuffixWithoutItsLeadingDotAcceptsNothing) {
  EXPECT_FALSE(UploadAddress::parse("https://acct.r2.example.com/k?X-Amz-Signature=1", "r2.example.com"));
  EXPECT_FALSE(UploadAddress::parse("https://acct.r2.example.com/k?X-Amz-Signature=1", ""));
}

TEST(UploadHeaders, OnlyVisibleAsciiSpacesAndTabsMayGoOut) {
  struct Case {
    std::string value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"video/mp4", true},
      {"text/plain; charset=utf-8", true},
      {"a\tb", true},
      {"", true},
      {"video/mp4\r\nX-Injected: 1", false},
      {"video/mp4\nX-Injected: 1", false},
      {"video/mp4\r", false},
      {std::string("video\0mp4", 9), false},
      {"vid\x7f", false},
      {"caf\xc3\xa9", false},
      {"\x01", false},
  };
  for (const Case& c : cases) EXPECT_EQ(header_value_ok(c.value), c.ok) << testing::PrintToString(c.value);
}

TEST(UploadProgress, PayloadKeysAreInByteOrderAndAMissingRequestIdIsNull) {
  EXPECT_EQ(progress_payload(std::nullopt, "uploading", 1, 2).dump(),
            R"({"loaded":1,"phase":"uploading","requestId":null,"total":2})");
  EXPECT_EQ(progress_payload("r1", "checking", 3, 3).dump(),
            R"({"loaded":3,"phase":"checking","requestId":"r1","total":3})");
}

}  // namespace
}  // namespace corvanta::cloud_upload
