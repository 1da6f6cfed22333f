#pragma once

// Quality-of-service classes. A block run on a queue of a class sees that class in
// qos_class_self(); the worker pool takes higher classes first.

namespace platform::dispatch {

enum qos_class_t : unsigned int {
  QOS_CLASS_USER_INTERACTIVE = 0x21,
  QOS_CLASS_USER_INITIATED = 0x19,
  QOS_CLASS_DEFAULT = 0x15,
  QOS_CLASS_UTILITY = 0x11,
  QOS_CLASS_BACKGROUND = 0x09,
  QOS_CLASS_UNSPECIFIED = 0x00,
};

// The class of the calling thread: that of the block it runs; outside any block,
// USER_INTERACTIVE on the process's main thread and DEFAULT on other threads.
qos_class_t qos_class_self();

// True for the six classes above.
bool isValidQos(unsigned int value);

}  // namespace platform::dispatch
