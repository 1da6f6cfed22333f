/*
 * Checks through one table that some status codes have a text of their own and others take the
 * text of their class.
 */
#include "platform/net/HTTPStatus.h"

#include <gtest/gtest.h>

namespace platform::net {
namespace {

TEST(HTTPStatus, KnownCodesHaveTheirTextsAndOthersTheirClass) {
  // 0, 600 and -1 belong to no class from 1xx to 5xx and still give "server error".
  const std::pair<std::int64_t, const char*> cases[] = {
      {200, "no error"},
      {204, "no content"},
      {404, "not found"},
      {407, "proxy authentication required"},
      {500, "internal server error"},
      {103, "informational"},
      {299, "success"},
      {308, "redirected"},
      {429, "client error"},
      {599, "server error"},
      {0, "server error"},
      {600, "server error"},
      {-1, "server error"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(localizedStringForStatusCode(code), text) << code;
  }
}

}  // namespace
}  // namespace platform::net
