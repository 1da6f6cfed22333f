/*
 * Checks number conversions, the one-line description of an error's underlying chain, and calls to
 * operations by name. The number tests compare results with literal values. The error tests build
 * nested errors with chainOf and look for numbered entries in the text. The invocation test
 * registers member functions first, because a name can be invoked only after that, and then sends
 * them to objects of matching and unrelated classes.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/NSError+Orvane.h"
#include "foundation/NSInvocation+Orvane.h"
#include "foundation/NSNumber+Orvane.h"

namespace {

using platform::foundation::Error;
using platform::foundation::Value;

TEST(NumberExtensions, BooleanConstantsAndWords) {
  EXPECT_EQ(NSNumber::booleanTrue(), Value(true));
  EXPECT_EQ(NSNumber::booleanFalse(), Value(false));
  // Words are matched in any case but without trimming, so " yes" is false. Unknown text such as
  // "2" is false too, not an error.
  struct Case {
    std::optional<std::string> text;
    bool expected;
  } cases[] = {{std::nullopt, false}, {"   ", false}, {"Yes", true}, {"TRUE", true}, {"on", true},
               {"1", true},           {"2", false},   {"no", false}, {" yes", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(NSNumber::booleanForStringValue(c.text), Value(c.expected)) << c.text.value_or("nil");
  }
}

TEST(NumberExtensions, ZeroDefault) {
  EXPECT_EQ(NSNumber::valueOrZeroNumber(std::nullopt), Value(0));
  // A missing value and a value holding null are different inputs, but both become zero.
  EXPECT_EQ(NSNumber::valueOrZeroNumber(Value(nullptr)), Value(0));
  EXPECT_EQ(NSNumber::valueOrZeroNumber(Value(2.5)), Value(2.5));
}

TEST(NumberExtensions, HexadecimalParse) {
  // Leading blanks and an optional 0x are skipped, then hex digits are read up to the first other
  // character: "  ff zz" gives 255. Without digits the result is 0. Nine significant digits exceed
  // 32 bits and stop at 0xFFFFFFFF, while leading zeros do not count towards that limit.
  struct Case {
    const char* text;
    std::uint64_t expected;
  } cases[] = {{"0x1F", 31},
               {"0X1f", 31},
               {"1f", 31},
               {"  ff zz", 255},
               {"zz", 0},
               {"", 0},
               {"0x", 0},
               {"FFFFFFFF", 0xFFFFFFFF},
               {"123456789", 0xFFFFFFFF},
               {"0x00000000000000000000001", 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(NSNumber::convertHexStringToNumber(c.text).unsignedIntegerValue(), c.expected)
        << c.text;
  }
}

TEST(NumberExtensions, BinaryText) {
  // Leading zeros are dropped, which leaves nothing at all for 0. A negative number is written as
  // its 64-bit two's complement, so -1 gives 64 ones.
  struct Case {
    Value number;
    const char* expected;
  } cases[] = {{Value(5), "101"},
               {Value(0), ""},
               {Value(1), "1"},
               {Value(256), "100000000"},
               {Value(-1), "1111111111111111111111111111111111111111111111111111111111111111"}};
  for (const auto& c : cases) EXPECT_EQ(NSNumber::binaryString(c.number), c.expected);
}

// Makes a top error with the given number of errors nested under it, each with its depth as its
// code. It builds from the deepest upwards, because each error has to be complete before it is
// wrapped: for 3, the order is 3, 2, 1, top.
Error chainOf(int levels) {
  Error error("top", 0);
  if (levels == 0) return error;
  // Only the deepest error has a description, so finding that text shows the walk reached the end.
  Error below("level", levels, {{platform::foundation::NSLocalizedDescriptionKey, "deepest"}});
  for (int i = levels - 1; i >= 1; --i) {
    below = Error("level", i).withUnderlyingError(below);
  }
  return error.withUnderlyingError(below);
}

TEST(ErrorExtensions, DescribesTheUnderlyingChain) {
  EXPECT_EQ(NSError::getNSUnderlyingErrorKeys(chainOf(0)), "[No NSUnderlyingErrorKeys available]");
  // A depth of 0 gives the same placeholder as an error with nothing beneath it.
  EXPECT_EQ(NSError::getNSUnderlyingErrorKeys(chainOf(3), 0),
            "[No NSUnderlyingErrorKeys available]");

  const Error underlying("NSPOSIXErrorDomain", 2,
                         {{platform::foundation::NSLocalizedDescriptionKey, "No such file"},
                          {platform::foundation::NSLocalizedFailureReasonErrorKey, "gone"}});
  // The outer error is not printed; numbering starts at its first underlying error. Absent fields
  // read n/a, and each entry ends with a space.
  EXPECT_EQ(NSError::getNSUnderlyingErrorKeys(Error("top", 1).withUnderlyingError(underlying)),
            "[NSUnderlyingErrorKey 1: domain: NSPOSIXErrorDomain, code: 2, description: No such "
            "file, reason: gone, options: n/a] ");
}

TEST(ErrorExtensions, StopsAtTheDepth) {
  // The default depth is ten, so entry 10 of 12 is present and entry 11 is not.
  const std::string text = NSError::getNSUnderlyingErrorKeys(chainOf(12));
  EXPECT_NE(text.find("[NSUnderlyingErrorKey 10: domain: level, code: 10"), std::string::npos);
  EXPECT_EQ(text.find("NSUnderlyingErrorKey 11"), std::string::npos);
  const std::string deep = NSError::getNSUnderlyingErrorKeys(chainOf(12), 20);
  const std::string last =
      "[NSUnderlyingErrorKey 12: domain: level, code: 12, description: deepest, reason: n/a, "
      "options: n/a] ";
  // Must stop the test on failure, since the subtraction below would wrap around for a shorter
  // text.
  ASSERT_GE(deep.size(), last.size());
  EXPECT_EQ(deep.substr(deep.size() - last.size()), last);
}

// Receiver with one operation that returns a value and one that returns nothing; both leave a
// trace in a public field.
class Counter : public NSInvocation::Target {
 public:
  int add(int n) { return total += n; }
  void rename(const std::string& newName) { name = newName; }
  int total = 0;
  std::string name;
};

// Adds an operation that a plain Counter lacks, to test calls in both directions of the
// inheritance.
class LoudCounter : public Counter {
 public:
  void shout(std::string text) { shouted = text; }
  std::string shouted;
};

class Unrelated : public NSInvocation::Target {};

TEST(InvocationByName, SendsRegisteredOperations) {
  // The member pointer supplies the receiver class and the argument type that later calls are
  // checked against.
  NSInvocation::registerOperation("add:", &Counter::add);
  NSInvocation::registerOperation("rename:", &Counter::rename);
  NSInvocation::registerOperation("shout:", &LoudCounter::shout);

  LoudCounter counter;
  // The operation was registered for Counter and also works on a derived object. The return value
  // reports only that the call was made; the sum itself is not handed back.
  EXPECT_TRUE(NSInvocation::invokeSelector("add:", counter, 5));
  EXPECT_TRUE(NSInvocation::invokeSelector("add:", counter, 2));
  EXPECT_EQ(counter.total, 7);
  EXPECT_TRUE(NSInvocation::invokeSelector("rename:", counter, std::string("x")));
  EXPECT_EQ(counter.name, "x");
  EXPECT_TRUE(NSInvocation::invokeSelector("shout:", counter, std::string("hey")));
  EXPECT_EQ(counter.shouted, "hey");

  Counter plain;
  Unrelated other;
  // A base object cannot receive a derived class's operation. This, an unrelated class and an
  // unknown name all return false without throwing.
  EXPECT_FALSE(NSInvocation::invokeSelector("shout:", plain, std::string("no")));
  EXPECT_FALSE(NSInvocation::invokeSelector("add:", other, 1));
  EXPECT_FALSE(NSInvocation::invokeSelector("subtract:", plain, 1));
  EXPECT_FALSE(NSInvocation::invokeSelector("add:", plain, std::string("1")));  // wrong type
  EXPECT_EQ(plain.total, 0);
}

}  // namespace
