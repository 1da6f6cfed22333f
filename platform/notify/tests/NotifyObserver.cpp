// A process that observes one distributed notification name and prints each notification it
// receives as one line: "got <name> <object or -> <userInfo description>". It says "ready" once
// observing and ends when its standard input closes.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/notify/DistributedNotificationCenter.h"

using platform::notify::DistributedNotificationCenter;
using platform::notify::Notification;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::mutex out;
  static int token;
  DistributedNotificationCenter::defaultCenter().addObserver(
      &token,
      [&out](const Notification& n) {
        std::lock_guard lock(out);
        std::string info =
            n.userInfo ? platform::foundation::Value(*n.userInfo).description() : "-";
        for (char& c : info)
          if (c == '\n') c = ' ';
        std::cout << "got " << n.name << " " << n.object.value_or("-") << " " << info << std::endl;
      },
      std::string(argv[1]), std::nullopt);
  {
    std::lock_guard lock(out);
    std::cout << "ready" << std::endl;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
