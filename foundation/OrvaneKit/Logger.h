#pragma once

// The logger properties of OrvaneKit: handles in the subsystem "com.orvane.quarnel", each made
// once, thread-safely, on first access. A category that OrvaneLogger has too ("config",
// "install", "veriridiv", "qyl", "xpc") is the very same handle.

#include "platform/log/Log.h"

namespace OrvaneKit {

struct Logger {
  static constexpr const char* kSubsystem = "com.orvane.quarnel";

  static const platform::log::Log& alcAdapter() { return handle<Category::alcAdapter>(); }
  static const platform::log::Log& config() { return handle<Category::config>(); }
  static const platform::log::Log& install() { return handle<Category::install>(); }
  static const platform::log::Log& veriridiv() { return handle<Category::veriridiv>(); }
  static const platform::log::Log& qyl() { return handle<Category::qyl>(); }
  static const platform::log::Log& update() { return handle<Category::update>(); }
  static const platform::log::Log& xpc() { return handle<Category::xpc>(); }
  static const platform::log::Log& osquery() { return handle<Category::osquery>(); }

 private:
  enum class Category { alcAdapter, config, install, veriridiv, qyl, update, xpc, osquery };

  static constexpr const char* name(Category c) {
    switch (c) {
      case Category::alcAdapter:
        return "alcadapter";
      case Category::config:
        return "config";
      case Category::install:
        return "install";
      case Category::veriridiv:
        return "veriridiv";
      case Category::qyl:
        return "qyl";
      case Category::update:
        return "update";
      case Category::xpc:
        return "xpc";
      case Category::osquery:
        return "osquery";
    }
    return "";
  }

  // One static per category (inline, so one per program however many files include this).
  template <Category C>
  static const platform::log::Log& handle() {
    static const platform::log::Log& h = platform::log::Log::create(kSubsystem, name(C));
    return h;
  }
};

}  // namespace OrvaneKit
