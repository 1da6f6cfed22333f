// The ticket dispenser: tickets announced by distributed notification, batches fetched over its
// brokered service until their time-out.

#include <chrono>
#include <future>
#include <limits>

#include <gtest/gtest.h>

#include "ipc/OVNXPCClientHelper.h"
#include "ipc/OVNXPCTicketDispenser.h"
#include "ipc/testing/BrokeredTest.h"

namespace {

using namespace std::chrono_literals;
using platform::foundation::Value;

// Serves as the service name and also as the object that each ticket notification must carry.
constexpr const char* kDispenser = "com.orvane.test.ticketDispenser";

// The batch filed under a ticket, asked through the dispenser's own operation.
std::optional<Value> fetchDirectly(OVNXPCTicketDispenser& dispenser, const std::string& ticket) {
  // The answer arrives through a callback, so a promise carries it back and the helper reads like
  // a plain call. A nullopt result means that no batch is held under the ticket.
  std::promise<std::optional<Value>> answer;
  dispenser.eventsForTicket(ticket, [&](std::optional<Value> events) { answer.set_value(events); });
  auto f = answer.get_future();
  EXPECT_EQ(f.wait_for(kSafetyNet), std::future_status::ready);
  return f.get();
}

class XPCTicketDispenserTest : public BrokeredTest {};

TEST_F(XPCTicketDispenserTest, TicketsAreAnnouncedAndEveryConsumerFetchesTheBatch) {
  auto broker = startBroker();
  // A time-out of 0 selects the default, which the next check shows to be 60 seconds.
  auto dispenser =
      OVNXPCTicketDispenser::initWithXPCName(kDispenser, 0, OVNXPCServiceHelper::create());
  EXPECT_EQ(dispenser->timeoutInSec(), 60u);
  dispenser->start();

  // The waiter is made before the first report, so neither ticket can be announced before
  // something listens.
  NotificationWaiter tickets(kXPCTicketDispenserNotification);
  // One batch is an array and the other a dictionary, as the dispenser has to hand back either
  // kind unchanged.
  const Value first(Value::Array{Value("event-1"), Value("event-2")});
  const Value second(Value::Dictionary{{"kind", Value("scan")}});
  dispenser->reportEvents(first);
  dispenser->reportEvents(second);
  // The test ends here if two announcements do not arrive, because the loop below indexes both.
  ASSERT_TRUE(tickets.waitFor(2));
  auto received = tickets.received();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(received[i].object, std::optional<std::string>(kDispenser));
    ASSERT_TRUE(received[i].userInfo);
    // Tickets are decimal strings counted from 1, so index 0 carries "1" and index 1 carries "2".
    EXPECT_EQ((*received[i].userInfo)["ticket"], Value(std::to_string(i + 1)));
  }

  OVNXPCClientHelper consumer;
  ASSERT_EQ(consumer.connectAndWaitForFirstConnectionForService(
                kDispenser,
                platform::xpc::XPCInterface::interfaceWithProtocol<OVNXPCTicketDispenserProtocol>(),
                kSafetyNet.count()),
            0);
  // Takes the consumer's path, through a proxy from the connected helper instead of the dispenser
  // object itself.
  auto fetch = [&](const std::string& ticket) {
    std::promise<std::optional<Value>> answer;
    auto proxy = std::dynamic_pointer_cast<OVNXPCTicketDispenserProtocol>(
        consumer.remoteObjectProxyForService(kDispenser));
    EXPECT_TRUE(proxy);
    // ASSERT_TRUE cannot be used in a lambda that returns a value, so a failed cast is recorded
    // above and the lambda leaves before the proxy is used.
    if (!proxy) return std::optional<Value>();
    proxy->eventsForTicket(ticket, [&](std::optional<Value> events) { answer.set_value(events); });
    auto f = answer.get_future();
    EXPECT_EQ(f.wait_for(kSafetyNet), std::future_status::ready);
    return f.get();
  };
  EXPECT_EQ(fetch("1"), first);
  EXPECT_EQ(fetch("1"), first);  // a fetch leaves the batch for the next consumer
  EXPECT_EQ(fetch("2"), second);
  EXPECT_EQ(fetch("3"), std::nullopt);

  dispenser->stop();
  // Stopping drops the batches still held, so ticket 1, fetched twice above, now has nothing.
  EXPECT_EQ(fetchDirectly(*dispenser, "1"), std::nullopt);
  // The counter survives a stop.
  dispenser->reportEvents(first);
  // Tickets 1 and 2 were given out before the stop, so this batch is filed under 3 and not under 1
  // again.
  EXPECT_EQ(fetchDirectly(*dispenser, "3"), first);
}

TEST_F(XPCTicketDispenserTest, ABatchIsDroppedWhenItsTimeOutHasPassed) {
  auto dispenser =
      OVNXPCTicketDispenser::initWithXPCName(kDispenser, 1, OVNXPCServiceHelper::create());
  // Replaces the lifetime of 1 second given above with a shorter one to keep the test quick; the
  // 300 ms wait below leaves a wide margin over it.
  dispenser->setBatchLifetime(50ms);
  dispenser->reportEvents(Value("batch"));
  // Queued on the dispenser's queue after the removal has come due.
  std::promise<std::optional<Value>> later;
  dispenser->taskQueue()->after(300ms, [&] {
    dispenser->eventsForTicket("1", [&](std::optional<Value> events) { later.set_value(events); });
  });
  auto f = later.get_future();
  ASSERT_EQ(f.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_EQ(f.get(), std::nullopt);
}

TEST_F(XPCTicketDispenserTest, TicketNumbersStartAtOneAndSkipZeroWhenTheyWrap) {
  auto dispenser =
      OVNXPCTicketDispenser::initWithXPCName(kDispenser, 0, OVNXPCServiceHelper::create());
  dispenser->reportEvents(Value("one"));
  EXPECT_EQ(fetchDirectly(*dispenser, "1"), Value("one"));
  // The next report takes the largest 64-bit number, 18446744073709551615. The one after it would
  // wrap to 0, which is skipped, so it gets 1 and replaces the batch "one" filed there earlier.
  dispenser->setCurrentTicketID(std::numeric_limits<std::uint64_t>::max() - 1);
  dispenser->reportEvents(Value("last"));
  dispenser->reportEvents(Value("wrapped"));
  EXPECT_EQ(fetchDirectly(*dispenser, std::to_string(std::numeric_limits<std::uint64_t>::max())),
            Value("last"));
  EXPECT_EQ(fetchDirectly(*dispenser, "0"), std::nullopt);
  EXPECT_EQ(fetchDirectly(*dispenser, "1"), Value("wrapped"));
}

}  // namespace
