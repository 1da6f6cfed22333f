// The URL text helpers of the native HTTP client.

#include "network/utilities/HttpStringUtils.h"

#include <gtest/gtest.h>

namespace {

namespace H = utilities::HttpStringUtils;

TEST(HttpStringUtils, JoinLeavesExactlyOneSlashAtTheSeam) {
  struct Case {
    std::string base, part, joined;
  };
  const Case cases[] = {
      {"https://h/v3", "suite.xml", "https://h/v3/suite.xml"},
      {"https://h/v3///", "//a/b//", "https://h/v3/a/b"},
      {"https://h/v3//", "", "https://h/v3"},
      {"https://h/v3", "///", "https://h/v3"},
      {"", "a/", "/a"},
      {"", "", ""},
      {"///", "x", "/x"},
      {"http://h", "a//b", "http://h/a//b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(H::join(c.base, c.part), c.joined) << c.base << " + " << c.part;
  EXPECT_EQ(H::join("https://h/v3//"), "https://h/v3");
  EXPECT_EQ(H::join("//"), "");
}

TEST(HttpStringUtils, SchemeTestsLookAtTheFirstCharactersOnly) {
  // The prefix tests want the prefix and nothing more; the url tests below accept whatever follows
  // it.
  EXPECT_TRUE(H::is_https_prefix("https://"));
  EXPECT_FALSE(H::is_https_prefix("https://x"));
  EXPECT_TRUE(H::is_http_prefix("http://"));
  EXPECT_TRUE(H::is_file_prefix("file:"));
  EXPECT_FALSE(H::is_file_prefix("file://"));

  EXPECT_TRUE(H::is_https_url("https://h"));
  // The comparison is case-sensitive.
  EXPECT_FALSE(H::is_https_url("HTTPS://h"));
  EXPECT_FALSE(H::is_https_url("https:/"));
  EXPECT_TRUE(H::is_http_url("http://h"));
  EXPECT_FALSE(H::is_http_url("https://h"));
  EXPECT_TRUE(H::is_file_url("file:/tmp/x"));
  // Text shorter than the prefix is no match.
  EXPECT_FALSE(H::is_file_url("fil"));
  EXPECT_TRUE(H::is_http_or_https_url("https://h"));
  EXPECT_TRUE(H::is_http_or_https_url("http://h"));
  EXPECT_FALSE(H::is_http_or_https_url("ftp://h"));

  EXPECT_EQ(H::getStrippedOffPrefix("https://h/a"), "h/a");
  EXPECT_EQ(H::getStrippedOffPrefix("http://h/a"), "h/a");
  // A scheme other than http or https is left in place.
  EXPECT_EQ(H::getStrippedOffPrefix("ftp://h/a"), "ftp://h/a");
  EXPECT_EQ(H::NarrowStringToPlatformString("abc"), "abc");
}

TEST(HttpStringUtils, FileURLPathsAndTheErrors) {
  // The two UTF-8 bytes of the accented letter pass through unchanged.
  EXPECT_EQ(H::get_file_url_path("file:/var/db/r\xc3\xa9po"), "/var/db/r\xc3\xa9po");
  try {
    H::get_file_url_path("https://h/x");
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Cannot convert url to path: not a file-url");
  }
  // The text of the exception is its code in decimal.
  H::LinuxHttpConnectionException e(28);
  EXPECT_STREQ(e.what(), "28");
}

}  // namespace
