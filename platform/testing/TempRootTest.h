#pragma once

// GoogleTest fixture: every test of the fixture runs in its own TempRoot.

#include <gtest/gtest.h>

#include "platform/testing/TempRoot.h"

namespace platform::testing {

class TempRootTest : public ::testing::Test {
 protected:
  TempRoot& tempRoot() { return tempRoot_; }

 private:
  TempRoot tempRoot_;
};

}  // namespace platform::testing
