// The broker daemon installer: the disabled-services listing parser, and the update against a
// running broker.

#include <gtest/gtest.h>

#include "Installer/HelperTool/OVNOrvaneCBRHelper.h"

namespace {

using Labels = std::optional<std::vector<std::string>>;

TEST(OVNOrvaneCBRHelperTest, DisabledServicesListing) {
  struct Row {
    const char* what;
    std::string output;
    Labels labels;
  };
  const std::vector<Row> rows = {
      {"one true, one false",
       "disabled services = {\n\t\"com.orvane.orvanecbr\" => true\n\t\"com.other\" => false\n}\n",
       std::vector<std::string>{"com.orvane.orvanecbr"}},
      {"empty block", "disabled services = {\n}\n", std::vector<std::string>{}},
      {"blanks between tokens", "  disabled services   = {  \"a\"   =>   true \"b\"=>true}",
       std::vector<std::string>{"a", "b"}},
      {"another word", "disabled services = {\n\t\"com.orvane.orvanecbr\" => enabled\n}\n",
       std::nullopt},
      {"no header", "enabled services = {\n}\n", std::nullopt},
      {"no opening brace", "disabled services =\n", std::nullopt},
      {"label runs to the end", "disabled services = {\n\t\"com.orvane", std::nullopt},
      {"no arrow", "disabled services = {\n\t\"a\" true\n}", std::nullopt},
      {"no closing brace", "disabled services = {\n\t\"a\" => true\n", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(OVNOrvaneCBRHelper::disabledServicesArrayFromOutput(row.output), row.labels);
  }
}

}  // namespace
