#include "platform/log/Format.h"

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace demo {
// A type of another component that describes itself through a free function.
struct Endpoint {
  std::string name;
};
inline std::string describe(const Endpoint& e) { return "<endpoint " + e.name + ">"; }
}  // namespace demo

struct Service {  // one with a description() member, as the system's classes have
  std::string description() const { return "Service{com.orvane.x}"; }
};

struct Opaque {  // a type nobody can change
  int value;
};
template <>
struct platform::log::Describer<Opaque> {
  static std::string describe(const Opaque& o) { return "opaque " + std::to_string(o.value); }
};

namespace platform::log {
namespace {

// Renders through the compile-time checked entry point, the way Log does.
template <class... A>
std::string fmt(Format<A...> format, A&&... args) {
  const std::array<Argument, sizeof...(A)> arguments{makeArgument(args)...};
  return render(format.get(), arguments);
}

TEST(FormatTest, RendersConversionsWithPrivacyWidthsAndDescriptions) {
  const std::string secret = "hunter2";
  const char* cstr = "c-text";
  const char* nullText = nullptr;
  std::shared_ptr<Service> service = std::make_shared<Service>();
  std::shared_ptr<Service> noService;
  std::optional<std::string> none;
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      // privacy: texts and objects hidden unless public, scalars shown unless private
      {fmt("%@ / %{public}@", secret, secret), "<private> / hunter2"},
      {fmt("%s|%{public}s|%{private}s", cstr, cstr, cstr), "<private>|c-text|<private>"},
      {fmt("%d %{private}d %{public}d", 7, 7, 7), "7 <private> 7"},
      {fmt("%{ public }@", std::string_view("spaced")), "spaced"},
      // integers with length modifiers, flags and widths
      {fmt("%d %i %u", -3, INT_MIN, 4000000000u), "-3 -2147483648 4000000000"},
      {fmt("%ld %lld %lu %llu %zu", -1L, LLONG_MIN, ULONG_MAX, 1ULL, std::size_t{42}),
       "-1 -9223372036854775808 18446744073709551615 1 42"},
      {fmt("%x %X %#x %08x %o", 255u, 255u, 255u, 0xbeefu, 8u), "ff FF 0xff 0000beef 10"},
      {fmt("[%5d][%-5d][%+d][% d]", 42, 42, 42, 42), "[   42][42   ][+42][ 42]"},
      {fmt("%u", -1), "4294967295"},  // as printf reads it
      {fmt("%c%c", 'o', 107), "ok"},
      {fmt("%lu", true), "1"},
      // floating point
      {fmt("%f %.2f %8.3f %e %g", 1.5, 3.14159, 2.0, 1500.0, 0.0001),
       "1.500000 3.14    2.000 1.500000e+03 0.0001"},
      {fmt("%f", 0.5f), "0.500000"},
      // texts: widths and precision, UTF-8 kept whole
      {fmt("[%{public}8s][%{public}-8@]", "ab", std::string("cd")), "[      ab][cd      ]"},
      {fmt("%{public}.3s|%{public}.2@", "abcdef", std::string("\xc3\xa9\xc3\xa9")), "abc|\xc3\xa9"},
      // objects
      {fmt("%{public}@", Service{}), "Service{com.orvane.x}"},
      {fmt("%{public}@ %{public}@", service, noService), "Service{com.orvane.x} (null)"},
      {fmt("%{public}@", demo::Endpoint{"broker"}), "<endpoint broker>"},
      {fmt("%{public}@", Opaque{3}), "opaque 3"},
      {fmt("%{public}@", std::runtime_error("boom")), "boom"},
      {fmt("%{public}@ %{public}s", std::filesystem::path("/var/run"), std::filesystem::path("/x")),
       "/var/run /x"},
      {fmt("%{public}@ %{public}s %{public}@", none, nullText, nullptr), "(null) (null) (null)"},
      {fmt("%{public}@", std::optional<std::string>("set")), "set"},
      // literal text and %%
      {fmt("100%% sure: %{public}@%%", std::string("yes")), "100% sure: yes%"},
      {fmt("no conversions"), "no conversions"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(fmt("%p", static_cast<const void*>(nullptr)).empty(), false);
}

TEST(FormatTest, DescriptionIsMadeOnlyForPublicArguments) {
  struct Counting {
    int* calls;
    std::string description() const {
      ++*calls;
      return "counted";
    }
  };
  int calls = 0;
  EXPECT_EQ(fmt("%@ %{private}@", Counting{&calls}, Counting{&calls}), "<private> <private>");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(fmt("%{public}@", Counting{&calls}), "counted");
  EXPECT_EQ(calls, 1);
}

TEST(FormatTest, RuntimeRenderRejectsFormatsThatDoNotFit) {
  int number = 1;
  std::string text = "t";
  const std::vector<Argument> one{makeArgument(number)};
  const std::vector<Argument> word{makeArgument(text)};
  struct Case {
    const char* format;
    const std::vector<Argument>& args;
  } cases[] = {
      {"%d %d", one},       // too few arguments
      {"plain", one},       // too many
      {"%{secret}d", one},  // unknown mark
      {"%n", one},          // unsupported conversion
      {"%*d", one},         // no star widths
      {"%1$d", one},        // no positional arguments
      {"%l", one},          // ends inside a conversion
      {"%@", one},          // a number is not an object
      {"%d", word},         // a text is not a number
      {"%hd", one},         // an int does not fit a short
  };
  for (const auto& c : cases)
    EXPECT_THROW(render(c.format, c.args), std::invalid_argument) << c.format;
}

}  // namespace
}  // namespace platform::log
