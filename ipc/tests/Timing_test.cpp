// The one timing of ipc/: its text form, as a child process reads it from ORV_IPC_TIMING.
#include "ipc/Timing.h"

#include <gtest/gtest.h>

#include "ipc/testing/BrokeredTest.h"

namespace {

using namespace std::chrono_literals;

// An empty text stands for the default timing in both directions; parsing it yields a Timing, not
// nullopt.
TEST(IPCTiming, TextFormNamesOnlyWhatDiffersAndReadsBackTheSame) {
  EXPECT_EQ(ipc::timingText({}), "");
  EXPECT_EQ(ipc::parseTiming(""), ipc::Timing{});

  ipc::Timing timing;
  timing.settingsMaxAttempts = 40;
  timing.settingsWaitingDelay = 250ms;
  // These two fields accept -1, whereas clientRetryDelay refuses a negative value in the bad texts
  // below.
  timing.settingsConnectTimeout = -1ms;
  timing.distantReplyTimeout = -1ms;
  // Durations are written as bare milliseconds, so 20s becomes 20000.
  timing.mapFirstUpdate = timing.mapFirstConnection = timing.mapSubscriberConnection = 20s;
  const std::string text = ipc::timingText(timing);
  EXPECT_EQ(text,
            "settingsMaxAttempts=40,settingsWaitingDelay=250,settingsConnectTimeout=-1,"
            "distantReplyTimeout=-1,mapFirstUpdate=20000,mapFirstConnection=20000,"
            "mapSubscriberConnection=20000");
  EXPECT_EQ(ipc::parseTiming(text), timing);

  // Every field has its name: a value for each reads back into that field alone.
  ipc::Timing all;
  // Set apart from the loop because it is a plain count; the loop's member pointers all have to
  // share one duration type. A new duration field must be added to that list by hand, or this
  // check passes without covering it.
  all.settingsMaxAttempts = 1;
  for (auto field : {&ipc::Timing::settingsWaitingDelay, &ipc::Timing::settingsReplyTimeout,
                     &ipc::Timing::settingsConnectTimeout, &ipc::Timing::clientRetryDelay,
                     &ipc::Timing::serviceRetryDelay, &ipc::Timing::distantRetryDelay,
                     &ipc::Timing::distantRequestTimeout, &ipc::Timing::distantReplyTimeout,
                     &ipc::Timing::mapFirstUpdate, &ipc::Timing::mapFirstConnection,
                     &ipc::Timing::mapSubscriberConnection})
    all.*field = 7ms;
  EXPECT_EQ(ipc::parseTiming(ipc::timingText(all)), all);
}

// Each bad text must give nullopt together with the exact reason. The cases fix the edges of the
// format: names are case-sensitive, a space before the number is refused, a number that is too
// large gets the same message as one that is not whole, and a repeated field is an error instead
// of the last value winning. A comma at the end has its own message, while a doubled comma is
// reported as an empty item.
TEST(IPCTiming, ABadTextIsRefusedWhole) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"clientRetryDelay", "\"clientRetryDelay\" is not <field>=<value>"},
      {"clientRetryDelay=",
       "\"clientRetryDelay\" takes a whole number of 0 or more of "
       "milliseconds, not \"\""},
      {"clientRetryDelay=1.5",
       "\"clientRetryDelay\" takes a whole number of 0 or more of "
       "milliseconds, not \"1.5\""},
      {"clientRetryDelay=-5",
       "\"clientRetryDelay\" takes a whole number of 0 or more of "
       "milliseconds, not \"-5\""},
      {"clientRetryDelay= 5",
       "\"clientRetryDelay\" takes a whole number of 0 or more of "
       "milliseconds, not \" 5\""},
      {"clientRetryDelay=99999999999999",
       "\"clientRetryDelay\" takes a whole number of 0 or more "
       "of milliseconds, not \"99999999999999\""},
      {"settingsMaxAttempts=-1",
       "\"settingsMaxAttempts\" takes a whole number of 0 or more, not "
       "\"-1\""},
      {"settingsConnectTimeout=-",
       "\"settingsConnectTimeout\" takes a whole number of "
       "milliseconds, not \"-\""},
      {"retryDelay=5", "unknown field \"retryDelay\""},
      {"ClientRetryDelay=5", "unknown field \"ClientRetryDelay\""},
      {"clientRetryDelay=5,clientRetryDelay=6", "\"clientRetryDelay\" is given twice"},
      {"clientRetryDelay=5,", "it ends with a comma"},
      {"clientRetryDelay=5,,serviceRetryDelay=5", "\"\" is not <field>=<value>"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a reason left by the one before cannot satisfy the check.
    std::string why;
    EXPECT_EQ(ipc::parseTiming(c.text, &why), std::nullopt) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
  // A good field beside a bad one changes nothing either.
  EXPECT_EQ(ipc::parseTiming("serviceRetryDelay=1,bogus=2"), std::nullopt);
}

// A program the test starts reads the text from its environment; a bad one leaves the product's.
using IPCTimingChild = BrokeredTest;

// The child prints the word "timing", a space and the text form of the timing it ended up with, so
// the parent can compare the two as text. The 10min set here, for instance, has to come back as
// clientRetryDelay=600000.
TEST_F(IPCTimingChild, ReadsItsTimingFromTheEnvironment) {
  ipc::Timing timing;
  timing.settingsMaxAttempts = 2;
  timing.clientRetryDelay = 10min;
  timing.mapFirstUpdate = 20s;
  auto told = startPeer({"timing"}, timing);
  EXPECT_EQ(told->readLine(), "timing " + ipc::timingText(timing));

  // The last two texts could not come from timingText, so the variable is set directly instead of
  // through a Timing. The last one pairs a good field with an unknown one.
  for (const char* text : {"", "clientRetryDelay=soon", "settingsMaxAttempts=2,bogus=1"}) {
    PeerProcess peer(peerProgram(), {"timing"}, -1,
                     {std::string(ipc::kTimingVariable) + "=" + text});
    // Nothing after the space means that no field differs from the defaults, so even the valid
    // settingsMaxAttempts=2 was not applied.
    EXPECT_EQ(peer.readLine(), "timing ") << text;
  }
}

}  // namespace
