/*
 * Checks the lifetime of observations: the callback runs while its handle lives, moving the handle
 * carries the registration along, and either the handle or the observed object may go first.
 */
#include "platform/foundation/KeyValueObserving.h"

#include <gtest/gtest.h>

#include <memory>

namespace platform::foundation {
namespace {

class Model : public KeyValueObservable {
 public:
  // The value is stored before the notification, so a callback that reads it sees the new one.
  void setValue(int v) {
    value = v;
    didChangeValueForKey("value");
  }
  int value = 0;
};

TEST(KeyValueObserving, ScopedObservationEndsWithItsOwnerAndOutlivesTheObject) {
  auto model = std::make_unique<Model>();
  std::vector<int> seen;
  {
    auto observation =
        model->observe("value", [&](std::string_view) { seen.push_back(model->value); });
    EXPECT_TRUE(observation.active());
    model->setValue(1);
    auto moved = std::move(observation);
    EXPECT_FALSE(observation.active());
    model->setValue(2);
  }
  model->setValue(3);  // the observation ended
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));

  auto late = model->observe("value", [&](std::string_view) { seen.push_back(-1); });
  model.reset();
  EXPECT_FALSE(late.active());
  late.reset();  // the object is gone: harmless
}

TEST(KeyValueObserving, AnObserverMayEndItselfDuringTheCall) {
  Model model;
  // Declared before the callback so that the callback can capture it and end its own registration
  // while it is being called.
  KeyValueObservable::Observation observation;
  int calls = 0;
  observation = model.observe("value", [&](std::string_view) {
    ++calls;
    observation.reset();
  });
  model.setValue(1);
  model.setValue(2);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace platform::foundation
