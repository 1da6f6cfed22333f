#include "platform/foundation/URL.h"

#include <gtest/gtest.h>

namespace platform::foundation {
namespace {

TEST(URL, ParsesTheParts) {
  struct Case {
    const char* text;
    const char* scheme;
    std::optional<std::string> host;
    std::optional<int> port;
    std::optional<std::string> user;
    std::optional<std::string> password;
    const char* path;
    std::optional<std::string> query;
    const char* last;
    const char* extension;
  };
  const Case cases[] = {
      {"https://update.orvane.com/v3/suite.xml?x=1&y=2#top", "https", "update.orvane.com",
       std::nullopt, std::nullopt, std::nullopt, "/v3/suite.xml", "x=1&y=2", "suite.xml", "xml"},
      {"HTTP://proxy:8080", "http", "proxy", 8080, std::nullopt, std::nullopt, "", std::nullopt, "",
       ""},
      {"http://us%40er:p%3Ass@host:1/a%20b/", "http", "host", 1, "us@er", "p:ss", "/a b",
       std::nullopt, "a b", ""},
      {"http://[::1]:443/", "http", "::1", 443, std::nullopt, std::nullopt, "/", std::nullopt, "/",
       ""},
      {"file:///Library/Caches/x.tar.gz", "file", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, "/Library/Caches/x.tar.gz", std::nullopt, "x.tar.gz", "gz"},
      {"file:///tmp/.hidden", "file", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "/tmp/.hidden", std::nullopt, ".hidden", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<URL> url = URL::URLWithString(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->user(), c.user);
    EXPECT_EQ(url->password(), c.password);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->lastPathComponent(), c.last);
    EXPECT_EQ(url->pathExtension(), c.extension);
    EXPECT_EQ(url->isFileURL(), std::string(c.scheme) == "file");
  }
}

TEST(URL, RefusesTextThatIsNotAnAbsoluteURL) {
  for (const char* bad :
       {"", "relative/path", "/abs/path", "://nohost", "1http://x", "http://", "https:///path",
        "http://host:99999/", "http://host:8a/", "http://[::1/", "http://ho st/",
        "http://host/\x01", "http://host/%zz", "http://host/caf\xC3\xA9", "ht tp://x"}) {
    EXPECT_FALSE(URL::URLWithString(bad)) << bad;
  }
}

TEST(URL, FileURLsAndAppendingComponents) {
  URL file = URL::fileURLWithPath("/Library/Application Support/Orvane");
  EXPECT_EQ(file.absoluteString(), "file:///Library/Application%20Support/Orvane");
  EXPECT_TRUE(file.isFileURL());
  EXPECT_EQ(file.path(), "/Library/Application Support/Orvane");
  EXPECT_EQ(URL::fileURLWithPath("/tmp", true).absoluteString(), "file:///tmp/");

  URL child = file.URLByAppendingPathComponent("a?b#c.plist");
  EXPECT_EQ(child.path(), "/Library/Application Support/Orvane/a?b#c.plist");
  EXPECT_EQ(child.pathExtension(), "plist");
  EXPECT_FALSE(child.query());

  URL web = *URL::URLWithString("https://h:8443?q=1");
  URL appended = web.URLByAppendingPathComponent("v1", true);
  EXPECT_EQ(appended.absoluteString(), "https://h:8443/v1/?q=1");
  EXPECT_EQ(appended.port(), 8443);
  EXPECT_EQ(URL::URLWithString("https://h/a/")->URLByAppendingPathComponent("b").absoluteString(),
            "https://h/a/b");
}

}  // namespace
}  // namespace platform::foundation
