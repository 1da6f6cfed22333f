// Events against the management-service stand-in as a process: batches as the service received
// them, the event files before and after, the resend at start, with a fake clock for expiry.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "platform/foundation/FileDates.h"

#include "YotClient/OVNYotEventHandler.h"
#include "YotClient/tests/FakeClock.h"
#include "YotClient/tests/ServiceProcess.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"

namespace {

namespace fs = std::filesystem;

// Keeps the outcome of each send in order. The tests wait for this list to grow, because the
// answer to an upload arrives later on the main queue.
struct Owner : OVNYotEventHandlerDelegate {
  std::vector<std::string> outcomes;
  std::optional<platform::net::URLCredential> verifyAuthenticationChallenge(
      const platform::net::URLAuthenticationChallenge&, const std::string&,
      const std::string&) override {
    return std::nullopt;
  }
  void sendEventDidFail(OVNYotEventHandler&, bool rereg) override {
    outcomes.push_back(rereg ? "fail rereg" : "fail");
  }
  void sendEventDidComplete(OVNYotEventHandler&) override { outcomes.push_back("complete"); }
};

class EventHandlerTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    // The service has to be up before makeHandler runs, which takes the address and credentials
    // from it.
    service = std::make_unique<ServiceProcess>(tempRoot());
    ASSERT_TRUE(service->ready());
    clock = std::make_shared<FakeClock>();
    // Event files get their dates from the real file system, so the fake wall clock must start at
    // the real time for their age to come out right.
    clock->wall = platform::foundation::Date::now();
    owner = std::make_shared<Owner>();
    handler = makeHandler();
  }
  std::shared_ptr<OVNYotEventHandler> makeHandler() {
    // Each handler shares the same owner, service and clock, so a second one behaves like a
    // restart and its outcomes land in the same list.
    auto h = OVNYotEventHandler::initWithDelegate(owner, service->helper, clock);
    EXPECT_TRUE(h->setPreferredServer(service->base, service->endpointId, service->password));
    return h;
  }
  std::string send(const std::shared_ptr<OVNYotEventHandler>& h) {
    // Taken before the call, since a send with nothing pending may complete at once. The wait ends
    // with the next outcome, whichever upload it belongs to, a fact the test with two overlapping
    // sends relies on.
    const std::size_t before = owner->outcomes.size();
    h->sendEventsToServer();
    EXPECT_TRUE(runMainUntil([&] { return owner->outcomes.size() > before; }));
    return owner->outcomes.empty() ? "" : owner->outcomes.back();
  }
  std::string send() { return send(handler); }
  // The batches the service received: the bodies' sizes (or texts) per batch, seq checked.
  std::vector<std::vector<std::string>> batches(bool sizes = true) {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : service->getJSON("/events")) {
      const std::size_t batch = e.value("batch", 0);
      if (out.size() <= batch) out.resize(batch + 1);
      // Within a batch seq counts up from 0, so it must equal the number of events already
      // collected for that batch. This checks numbering and order in one step.
      EXPECT_EQ(e.value("seq", ""), std::to_string(out[batch].size()));
      const std::string body = e.value("body", "");
      out[batch].push_back(sizes ? std::to_string(body.size()) : body);
    }
    return out;
  }
  std::size_t files() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(OVNYotEventHandler::eventsFolder())) {
      (void)entry;
      ++n;
    }
    return n;
  }

  std::unique_ptr<ServiceProcess> service;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<Owner> owner;
  std::shared_ptr<OVNYotEventHandler> handler;
};

TEST_F(EventHandlerTest, AnEventPostedBeforeTheStartGoesOutOnce) {
  handler->sendEvent("early", "ALC");
  // The event is already in the queue and also in a file. Loading the folder at start must not add
  // it a second time, hence the pending count of 1.
  handler->startHandlingEvents();
  EXPECT_EQ(handler->pendingCount(), 1u);
  EXPECT_EQ(send(), "complete");
  EXPECT_EQ(batches(false), (std::vector<std::vector<std::string>>{{"early"}}));
  EXPECT_EQ(files(), 0u);
}

TEST_F(EventHandlerTest, BatchesFollowTheSizeAndCountLimits) {
  const std::string k60(60000, 'a'), k120(120000, 'b');
  // The size is looked at before an event is added: after two events the batch holds 120,000 and
  // still takes a third, ending at 180,000.
  for (int i = 0; i < 4; ++i) handler->sendEvent(k60, "ALC");
  EXPECT_EQ(send(), "complete");
  EXPECT_EQ(send(), "complete");
  EXPECT_EQ(batches(),
            (std::vector<std::vector<std::string>>{{"60000", "60000", "60000"}, {"60000"}}))
      << "the third is taken below the mark; the fourth waits";

  // A batch holds at most 128 events, so 200 small ones split into 128 and 72.
  for (int i = 0; i < 200; ++i)
    handler->sendEvent(std::string("e").append(std::to_string(i)), "ALC");
  EXPECT_EQ(send(), "complete");
  EXPECT_EQ(send(), "complete");
  auto b = batches(false);
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[2].size(), 128u);
  EXPECT_EQ(b[3].size(), 72u);
  EXPECT_EQ(b[2].front(), "e0");
  EXPECT_EQ(b[3].back(), "e199") << "posting order";

  // The large event does not join the small one, although together they are smaller than the
  // 180,000 accepted above. It is over-sized by itself and has to travel alone.
  handler->sendEvent("0123456789", "ALC");
  handler->sendEvent(k120, "ALC");
  EXPECT_EQ(send(), "complete");
  EXPECT_EQ(send(), "complete");
  b = batches();
  ASSERT_EQ(b.size(), 6u);
  EXPECT_EQ(b[4], (std::vector<std::string>{"10"})) << "over-sized waits for the next batch";
  EXPECT_EQ(b[5], (std::vector<std::string>{"120000"}));
  EXPECT_EQ(files(), 0u) << "every accepted event's file is gone";
  EXPECT_EQ(send(), "complete") << "nothing pending: completes without a request";
  EXPECT_EQ(batches().size(), 6u);
}

TEST_F(EventHandlerTest, ASendWhileABatchIsOutLeavesThatBatchAsSent) {
  // The first upload's answer waits on the main queue, which this thread has not run yet.
  handler->sendEvent("first", "ALC");
  handler->sendEventsToServer();
  handler->sendEvent("second", "ALC");
  // The first upload is still open, so this call starts no new one, and the outcome it waits for
  // is that of the first. Only the file of "first" may go; removing the file of "second" as well
  // would lose an event not yet sent.
  EXPECT_EQ(send(), "complete");
  EXPECT_EQ(files(), 1u) << "the event that was not in the upload keeps its file";
  EXPECT_EQ(send(), "complete");
  EXPECT_EQ(batches(false), (std::vector<std::vector<std::string>>{{"first"}, {"second"}}));
  EXPECT_EQ(files(), 0u);
}

TEST_F(EventHandlerTest, AFailedBatchKeepsItsFilesAndGoesOutAgainAlone) {
  const std::string k120(120000, 'b');
  handler->sendEvent(k120, "ALC");
  // The scripted 500 applies to one request; the sends after it are answered normally again.
  service->script("/events/endpoint/" + service->endpointId, 500);
  EXPECT_EQ(send(), "fail");
  EXPECT_EQ(files(), 1u);
  EXPECT_EQ(handler->sentCount(), 1u);
  handler->sendEvent("small", "ALC");
  handler->sendEvent(k120, "ALC");
  // Three sends are needed: the failed batch is repeated exactly as it was, then "small" goes out,
  // then the second large event, which again has to be alone.
  EXPECT_EQ(send(), "complete");
  EXPECT_EQ(send(), "complete");
  EXPECT_EQ(send(), "complete");
  EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"120000"}, {"5"}, {"120000"}}))
      << "no normal event behind a failed over-sized one";
  EXPECT_EQ(files(), 0u);

  // purgeEvents after a failed upload: queues and files gone, a fresh batch next.
  handler->sendEvent("lost", "ALC");
  service->script("/events/endpoint/" + service->endpointId, 404);
  EXPECT_EQ(send(), "fail");
  // Leaves one event in the failed batch and one waiting behind it, so the purge has to clear both
  // queues and both files.
  handler->sendEvent("queued", "ALC");
  handler->purgeEvents();
  EXPECT_EQ(files(), 0u);
  EXPECT_EQ(handler->sendingSize(), 0u);
  handler->sendEvent("fresh", "ALC");
  EXPECT_EQ(send(), "complete");
  EXPECT_EQ(batches(false).back(), (std::vector<std::string>{"fresh"}));
}

TEST_F(EventHandlerTest, ANewHandlerResendsTheFilesInOrderAndDropsExpiredAndLargeOnes) {
  // The limit itself is already too long, so the event is dropped without a file. One unit less is
  // accepted.
  handler->sendEvent(std::string(OVNYotEventHandler::kDiscardLength, 'x'), "ALC");
  EXPECT_EQ(files(), 0u) << "250,000 units: discarded";
  handler->sendEvent(std::string(OVNYotEventHandler::kDiscardLength - 1, 'x'), "ALC");
  EXPECT_EQ(files(), 1u) << "249,999: kept (the file is removed at the next start: too large)";
  // Clears the remaining large event, so the file counts below start from zero.
  handler->purgeEvents();

  // Without credentials the events wait on disk.
  auto offline = OVNYotEventHandler::initWithDelegate(owner, service->helper, clock);
  for (const char* e : {"one", "two", "three"}) offline->sendEvent(e, "ALC");
  // A slash cannot be part of a file name, so the id has to be encoded there and restored on
  // loading, which the check on the received appId proves.
  offline->sendEvent("four", "app-with/odd id");
  EXPECT_EQ(offline->pendingCount(), 0u);
  EXPECT_EQ(files(), 4u);
  const auto folder = OVNYotEventHandler::eventsFolder();
  // The folder must be open to its owner alone, as it holds event texts.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // Lies one byte above the size that a start still loads; the next file, at exactly 102,400, is
  // kept. The third holds bytes that are not valid UTF-8 and is removed.
  std::ofstream(folder + "/ALC-big") << std::string(102401, 'z');
  std::ofstream(folder + "/ALC-fits") << std::string(102400, 'y');
  std::ofstream(folder + "/ALC-binary") << std::string("\xff\xfe", 2);

  // The order the resend must follow: creation date, then name (files written within one tick of
  // the file system's clock share a date, so the name decides between them).
  std::vector<std::tuple<double, std::string, std::string>> written;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string name = entry.path().filename().string();
    if (name == "ALC-big" || name == "ALC-fits" || name == "ALC-binary") continue;
    written.emplace_back(
        platform::foundation::fileCreationDate(entry.path().string())->timeIntervalSince1970(),
        entry.path().filename().string(), text);
  }
  // Tuples compare element by element, which gives the order by date first and then by name.
  std::sort(written.begin(), written.end());
  std::vector<std::string> expected;
  for (const auto& [date, name, text] : written) expected.push_back(text);
  ASSERT_EQ(expected.size(), 4u);

  platform::log::CaptureSink capture;
  auto restarted = makeHandler();
  restarted->startHandlingEvents();
  EXPECT_TRUE(capture.contains("events : Removing invalid file: '" + folder + "/ALC-big'"));
  EXPECT_FALSE(fs::exists(folder + "/ALC-big"));
  EXPECT_FALSE(fs::exists(folder + "/ALC-binary"));
  // The four events of the offline handler and ALC-fits; the other two files were removed while
  // loading.
  EXPECT_EQ(restarted->pendingCount(), 5u);
  EXPECT_EQ(send(restarted), "complete");
  EXPECT_EQ(send(restarted), "complete");
  auto b = batches(false);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], expected);
  EXPECT_EQ(b[1], (std::vector<std::string>{std::string(102400, 'y')}))
      << "written last; over-sized, so alone";
  const auto received = service->getJSON("/events");
  EXPECT_EQ(received[3].value("appId", ""), "app-with/odd id") << "the app id survives its file";
  EXPECT_EQ(files(), 0u);

  // Fifteen days later a file written today has expired.
  offline->sendEvent("old", "ALC");
  // Moves the fake clock alone, so the file keeps its real date and appears fifteen days old.
  // Expiry is checked when a handler starts, which is why a new one is created next.
  clock->advance(15 * 86400);
  auto later = makeHandler();
  later->startHandlingEvents();
  EXPECT_EQ(later->pendingCount(), 0u);
  EXPECT_EQ(files(), 0u);
}

}  // namespace
