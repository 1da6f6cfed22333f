/*
 * Gives callers a log handle by category without any object to create: they call a static accessor
 * and log through the const reference it returns. The accessors take no arguments, so the set of
 * categories is fixed at compile time and a mistyped one fails to build. Private make() is the
 * declaration that takes a category as text, which keeps free-form names out of callers' reach.
 */
#pragma once

// The process-wide log handles of the product: one per component category, all in the subsystem
// "com.orvane.quarnel". A handle is made on the first call of its accessor and kept for the
// process; every later call returns the same handle.
//
//   OrvaneLogger::xpc().info("Start service '%{public}@'", name);

#include "platform/log/Log.h"

class OrvaneLogger {
 public:
  // Public, so other code can name the same subsystem without repeating the text.
  static constexpr const char* kSubsystem = "com.orvane.quarnel";

  // Category "PointsOfInterest", where signposts go.
  static const platform::log::Log& pointofinterest();
  // An accessor's name need not be its category text: orvaneupdater() stands for "updater" and
  // pointofinterest() for "PointsOfInterest". Check the definition before filtering logs by
  // category.
  static const platform::log::Log& automation();
  static const platform::log::Log& appcontrol();
  static const platform::log::Log& auth();
  static const platform::log::Log& cache();
  static const platform::log::Log& captive();
  static const platform::log::Log& cbr();
  static const platform::log::Log& cleancache();
  static const platform::log::Log& config();
  static const platform::log::Log& engine();
  static const platform::log::Log& esclient();
  static const platform::log::Log& esh();
  static const platform::log::Log& esserver();
  static const platform::log::Log& health();
  static const platform::log::Log& thrumline();
  static const platform::log::Log& helper();
  static const platform::log::Log& install();
  static const platform::log::Log& journal();
  static const platform::log::Log& keychain();
  static const platform::log::Log& veriridiv();
  static const platform::log::Log& yot();
  static const platform::log::Log& migration();
  static const platform::log::Log& quillmere();
  static const platform::log::Log& notification();
  static const platform::log::Log& privilege();
  static const platform::log::Log& proxy();
  static const platform::log::Log& push();
  static const platform::log::Log& queue();
  static const platform::log::Log& scan();
  static const platform::log::Log& registration();
  // Category "updater".
  static const platform::log::Log& orvaneupdater();
  static const platform::log::Log& mirlo();
  static const platform::log::Log& vexu();
  static const platform::log::Log& sensor();
  static const platform::log::Log& session();
  static const platform::log::Log& session_dup();
  static const platform::log::Log& signing();
  static const platform::log::Log& pelko();
  static const platform::log::Log& qyl();
  static const platform::log::Log& sysext();
  static const platform::log::Log& telemetry();
  static const platform::log::Log& useragent();
  static const platform::log::Log& websocket();
  static const platform::log::Log& xpc();
  static const platform::log::Log& ztna();
  static const platform::log::Log& configkinfold();
  static const platform::log::Log& kinfolddlf();
  static const platform::log::Log& diagnostics();
  static const platform::log::Log& gantu();

 private:
  // Returns a reference, so the handle has to outlive every caller that keeps it; a reference to a
  // local handle would dangle.
  static const platform::log::Log& make(const char* category);
};
