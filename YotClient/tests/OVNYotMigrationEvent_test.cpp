// The migration event document: the exact bytes the old server receives for both results, with
// outside texts escaped.

#include "YotClient/OVNYotMigrationEvent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(OVNYotMigrationEvent, DocumentForEachResult) {
  const auto when = platform::foundation::Date::dateWithTimeIntervalSince1970(1700000000.25);
  struct Case {
    bool success;
    std::string token;
    std::optional<std::string> error;
    std::string expected;
  };
  const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?>)";
  const std::string ts = R"(ts="2023-11-14T22:13:20.250000Z")";
  const Case cases[] = {
      {true, "MIG-1", std::nullopt,
       head + R"(<event type="orvane.mgt.yot.migrate.succeeded" )" + ts +
           "><token>MIG-1</token></event>"},
      {false, "MIG-1", "Error: No response data available",
       head + R"(<event type="orvane.mgt.yot.migrate.failed" )" + ts +
           "><errorMessage>Error: No response data available</errorMessage>"
           "<token>MIG-1</token></event>"},
      // Markup in outside texts stays text.
      {false, "a&b<c>", "bad <&> \"x\" 'y'",
       head + R"(<event type="orvane.mgt.yot.migrate.failed" )" + ts +
           R"(><errorMessage>bad &lt;&amp;&gt; "x" 'y'</errorMessage>)"
           "<token>a&amp;b&lt;c&gt;</token></event>"},
      // A failure without a text still has the element, before the token.
      {false, "T", std::nullopt,
       head + R"(<event type="orvane.mgt.yot.migrate.failed" )" + ts +
           "><errorMessage></errorMessage><token>T</token></event>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(OVNYotMigrationEvent::xmlString(c.success, c.token, c.error, when), c.expected);
  }
}

}  // namespace
