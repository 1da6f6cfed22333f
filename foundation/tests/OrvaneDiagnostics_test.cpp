/*
 * Drives the diagnostic logging calls through their typed, C-style and argument-list forms and
 * reads back what reached the log. A CaptureSink made at the start of a test collects records, the
 * call under test formats a tag and a message, and the helpers below pick out the "diagnostics"
 * category for comparison. Between them the tests pin down three outcomes: a line at the default
 * level, nothing at all for blank input, or an error line when the message cannot be formatted.
 */
#include "foundation/OrvaneDiagnostics.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log/CaptureSink.h"

namespace {

using platform::log::CaptureSink;
using platform::log::Level;
using platform::log::Record;

// Keeps whole records, for tests that check level or subsystem as well as text. Records of other
// categories are dropped, so unrelated logging cannot upset a count.
std::vector<Record> diagnosticsRecords(const CaptureSink& capture) {
  std::vector<Record> out;
  for (const auto& record : capture.records()) {
    if (record.category == "diagnostics") out.push_back(record);
  }
  return out;
}

std::vector<std::string> lines(const CaptureSink& capture) {
  return capture.messages("diagnostics");
}

// Reaches the argument-list worker without the printf check, so that "%@" and formats printf
// would refuse can be handed in.
void throughList(const char* tag, const char* format, ...) {
  // The worker may advance the list, so it must not be read again after the call, and va_end has
  // to follow in this same function.
  va_list arguments;
  va_start(arguments, format);
  orvane_vdiagnostics(tag, format, arguments);
  va_end(arguments);
}

struct Unprintable {
  std::string description() const { throw std::runtime_error("no description today"); }
};

TEST(OrvaneDiagnostics, WritesTagColonMessageAtTheDefaultLevel) {
  CaptureSink capture;
  // The value holds "%s" so that a second formatting pass over the finished text would show up as
  // a changed message.
  const std::string disk = "/Volumes/Data 100%s";
  OrvaneDiagnostics("Preflight", "disk %@ has %d GB free", disk, 12);

  const auto records = diagnosticsRecords(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].subsystem, "com.orvane.quarnel");
  EXPECT_EQ(records[0].level, Level::Default);
  // Arguments show as they are, and their text is never read as a format.
  EXPECT_EQ(records[0].message, "Preflight : disk /Volumes/Data 100%s has 12 GB free");
}

TEST(OrvaneDiagnostics, StartsSourceLocatedMessagesWithFileAndLine) {
  CaptureSink capture;
  const std::optional<std::string> reason = "no space";
  OrvaneDiagnostics("Install", "[%s:%u] %@", orvane_diagnostics_srcbasename("/src/a/Check.mm"), 42u,
                    reason);
  orvane_diagnostics("Install", "[%s:%u] %s", orvane_diagnostics_srcbasename("Check.mm"), 7u,
                     "done");
  EXPECT_EQ(lines(capture), (std::vector<std::string>{"Install : [Check.mm:42] no space",
                                                      "Install : [Check.mm:7] done"}));
}

TEST(OrvaneDiagnostics, WritesNothingForABlankTagOrFormat) {
  CaptureSink capture;
  const std::optional<std::string> blankTags[] = {std::nullopt, "", "   ", "\t\n"};
  for (const auto& tag : blankTags) {
    OrvaneDiagnostics(tag, "message %d", 1);
  }
  OrvaneDiagnostics("Tag", "");
  OrvaneDiagnostics("Tag", "  \n");
  orvane_diagnostics(" ", "message");
  throughList("Tag", "");
  throughList("Tag", " ");
  // Text that is not UTF-8 counts as nil.
  orvane_diagnostics("Tag\xff", "message");
  orvane_diagnostics("Tag", "message\xc3");
  EXPECT_TRUE(lines(capture).empty());

  orvane_diagnostics(" Tag ", " x ");  // blanks around content are kept
  EXPECT_EQ(lines(capture), std::vector<std::string>{" Tag  :  x "});
}

TEST(OrvaneDiagnostics, ReadsTheArgumentListAsPrintfWould) {
  CaptureSink capture;
  const char* volatile none = nullptr;  // hidden from the compiler's format checks on purpose
  // Each conversion must fetch an argument of its own size, or the ones after it go wrong. %5.1Lf
  // turns 2.25 into 2.2, the tie going to the even digit, and pads it to five characters, hence
  // the three spaces in the expected line.
  orvane_diagnostics("C", "%s=%d %ld %llu %zu %c %.2f %5.1Lf %x %o %%", "k", -3, -4L,
                     18446744073709551615ULL, static_cast<std::size_t>(9), 'z', 1.5, 2.25L, 255u,
                     8u);
  // The first field pads on the right and the second on the left; a null string pointer prints as
  // "(null)".
  orvane_diagnostics("C", "[%-4s|%4s] %s", "ab", "cd", none);
  throughList("C", "%@ and %@ %hhd", "text", "more", 300);  // narrowed as printf does
  EXPECT_EQ(lines(capture),
            (std::vector<std::string>{"C : k=-3 -4 18446744073709551615 9 z 1.50   2.2 ff 10 %",
                                      "C : [ab  |  cd] (null)", "C : text and more 44"}));
}

TEST(OrvaneDiagnostics, LogsAnErrorLineInsteadWhenTheMessageCannotBeMade) {
  CaptureSink capture;
  int written = 0;
  throughList("C", "count %n", &written);  // never writes through an argument
  // A width taken from the arguments is refused as well, so the format itself shows up in an error
  // line.
  throughList("C", "width %*d", 4, 2);
  throughList("C", "odd %q");
  // The exception from description() does not reach this caller; its text becomes the end of the
  // logged line.
  OrvaneDiagnostics("Obj", "value %@", Unprintable{});

  const auto records = diagnosticsRecords(capture);
  // Stops on a wrong count, because the checks below index the records directly.
  ASSERT_EQ(records.size(), 4u);
  for (const auto& record : records) {
    EXPECT_EQ(record.level, Level::Error) << record.message;
  }
  EXPECT_EQ(written, 0);
  const std::string failed = "Failed to create log with format: ";
  EXPECT_TRUE(records[0].message.starts_with(failed + "count %n; exception: "))
      << records[0].message;
  EXPECT_TRUE(records[1].message.starts_with(failed + "width %*d; exception: "));
  EXPECT_EQ(records[3].message,
            "Failed to create log with format: value %@; exception: no description today");
}

TEST(OrvaneDiagnostics, DisablingHasNoEffect) {
  CaptureSink capture;
  disable_orvane_diagnostics();
  orvane_diagnostics("Tag", "still %s", "here");
  EXPECT_EQ(lines(capture), std::vector<std::string>{"Tag : still here"});
}

}  // namespace
