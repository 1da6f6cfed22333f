/*
 * Hands out one log handle per category, all under the same subsystem. Callers go through a named
 * accessor; its first call runs `make`, which asks the platform log for a handle, and the result
 * is a reference that stays the same for the rest of the run. The accessors share no state, so
 * they can be called in any order and from any thread. Because nothing is made at namespace scope,
 * code that runs during static initialisation elsewhere can use them too.
 */
#include "foundation/OrvaneLogger.h"

// Each accessor keeps its handle in its own function-local static: the first call makes it (the
// compiler guards that once, thread-safely) and later calls only load it.

const platform::log::Log& OrvaneLogger::make(const char* category) {
  // The subsystem is fixed here, so an accessor supplies nothing but its category. The accessors
  // pass string literals, which live for the whole run; a category from a temporary buffer would
  // not give that guarantee.
  return platform::log::Log::create(kSubsystem, category);
}

const platform::log::Log& OrvaneLogger::pointofinterest() {
  // The static is a reference and not a `Log` object, so no copy is made and no destructor is run
  // for it at exit. The log that `create` returns must therefore outlive every caller. If `make`
  // threw, the static would stay unset and the next call would try again.
  static const platform::log::Log& handle = make("PointsOfInterest");
  return handle;
}

const platform::log::Log& OrvaneLogger::automation() {
  static const platform::log::Log& handle = make("automation");
  return handle;
}

const platform::log::Log& OrvaneLogger::appcontrol() {
  static const platform::log::Log& handle = make("appcontrol");
  return handle;
}

const platform::log::Log& OrvaneLogger::auth() {
  static const platform::log::Log& handle = make("auth");
  return handle;
}

const platform::log::Log& OrvaneLogger::cache() {
  static const platform::log::Log& handle = make("cache");
  return handle;
}

const platform::log::Log& OrvaneLogger::captive() {
  static const platform::log::Log& handle = make("captive");
  return handle;
}

const platform::log::Log& OrvaneLogger::cbr() {
  static const platform::log::Log& handle = make("cbr");
  return handle;
}

// Categories are whole strings with no hierarchy here: `cleancache` and `cache` are separate
// handles, and a message sent to one does not appear under the other.
const platform::log::Log& OrvaneLogger::cleancache() {
  static const platform::log::Log& handle = make("cleancache");
  return handle;
}

const platform::log::Log& OrvaneLogger::config() {
  static const platform::log::Log& handle = make("config");
  return handle;
}

const platform::log::Log& OrvaneLogger::engine() {
  static const platform::log::Log& handle = make("engine");
  return handle;
}

// `esclient`, `esh` and `esserver` are three categories of their own, so a log filter for one of
// them does not cover the other two.
const platform::log::Log& OrvaneLogger::esclient() {
  static const platform::log::Log& handle = make("esclient");
  return handle;
}

const platform::log::Log& OrvaneLogger::esh() {
  static const platform::log::Log& handle = make("esh");
  return handle;
}

const platform::log::Log& OrvaneLogger::esserver() {
  static const platform::log::Log& handle = make("esserver");
  return handle;
}

const platform::log::Log& OrvaneLogger::health() {
  static const platform::log::Log& handle = make("health");
  return handle;
}

const platform::log::Log& OrvaneLogger::thrumline() {
  static const platform::log::Log& handle = make("thrumline");
  return handle;
}

const platform::log::Log& OrvaneLogger::helper() {
  static const platform::log::Log& handle = make("helper");
  return handle;
}

const platform::log::Log& OrvaneLogger::install() {
  static const platform::log::Log& handle = make("install");
  return handle;
}

const platform::log::Log& OrvaneLogger::journal() {
  static const platform::log::Log& handle = make("journal");
  return handle;
}

const platform::log::Log& OrvaneLogger::keychain() {
  static const platform::log::Log& handle = make("keychain");
  return handle;
}

const platform::log::Log& OrvaneLogger::veriridiv() {
  static const platform::log::Log& handle = make("veriridiv");
  return handle;
}

const platform::log::Log& OrvaneLogger::yot() {
  static const platform::log::Log& handle = make("yot");
  return handle;
}

const platform::log::Log& OrvaneLogger::migration() {
  static const platform::log::Log& handle = make("migration");
  return handle;
}

const platform::log::Log& OrvaneLogger::quillmere() {
  static const platform::log::Log& handle = make("quillmere");
  return handle;
}

const platform::log::Log& OrvaneLogger::notification() {
  static const platform::log::Log& handle = make("notification");
  return handle;
}

const platform::log::Log& OrvaneLogger::privilege() {
  static const platform::log::Log& handle = make("privilege");
  return handle;
}

const platform::log::Log& OrvaneLogger::proxy() {
  static const platform::log::Log& handle = make("proxy");
  return handle;
}

const platform::log::Log& OrvaneLogger::push() {
  static const platform::log::Log& handle = make("push");
  return handle;
}

const platform::log::Log& OrvaneLogger::queue() {
  static const platform::log::Log& handle = make("queue");
  return handle;
}

const platform::log::Log& OrvaneLogger::scan() {
  static const platform::log::Log& handle = make("scan");
  return handle;
}

const platform::log::Log& OrvaneLogger::registration() {
  static const platform::log::Log& handle = make("registration");
  return handle;
}

// The category is `updater`, not the accessor's name. A filter on `orvaneupdater` would find
// nothing, and changing the string would break filters that rely on it.
const platform::log::Log& OrvaneLogger::orvaneupdater() {
  static const platform::log::Log& handle = make("updater");
  return handle;
}

const platform::log::Log& OrvaneLogger::mirlo() {
  static const platform::log::Log& handle = make("mirlo");
  return handle;
}

const platform::log::Log& OrvaneLogger::vexu() {
  static const platform::log::Log& handle = make("vexu");
  return handle;
}

const platform::log::Log& OrvaneLogger::sensor() {
  static const platform::log::Log& handle = make("sensor");
  return handle;
}

const platform::log::Log& OrvaneLogger::session() {
  static const platform::log::Log& handle = make("session");
  return handle;
}

// This has its own static and its own category, so it is not an alias of `session()`: messages
// logged here are filed under `session_dup`.
const platform::log::Log& OrvaneLogger::session_dup() {
  static const platform::log::Log& handle = make("session_dup");
  return handle;
}

const platform::log::Log& OrvaneLogger::signing() {
  static const platform::log::Log& handle = make("signing");
  return handle;
}

const platform::log::Log& OrvaneLogger::pelko() {
  static const platform::log::Log& handle = make("pelko");
  return handle;
}

const platform::log::Log& OrvaneLogger::qyl() {
  static const platform::log::Log& handle = make("qyl");
  return handle;
}

const platform::log::Log& OrvaneLogger::sysext() {
  static const platform::log::Log& handle = make("sysext");
  return handle;
}

const platform::log::Log& OrvaneLogger::telemetry() {
  static const platform::log::Log& handle = make("telemetry");
  return handle;
}

const platform::log::Log& OrvaneLogger::useragent() {
  static const platform::log::Log& handle = make("useragent");
  return handle;
}

const platform::log::Log& OrvaneLogger::websocket() {
  static const platform::log::Log& handle = make("websocket");
  return handle;
}

const platform::log::Log& OrvaneLogger::xpc() {
  static const platform::log::Log& handle = make("xpc");
  return handle;
}

const platform::log::Log& OrvaneLogger::ztna() {
  static const platform::log::Log& handle = make("ztna");
  return handle;
}

// This category is separate from `config` and from `kinfolddlf` below; the shared word parts have
// no effect on where messages go.
const platform::log::Log& OrvaneLogger::configkinfold() {
  static const platform::log::Log& handle = make("configkinfold");
  return handle;
}

const platform::log::Log& OrvaneLogger::kinfolddlf() {
  static const platform::log::Log& handle = make("kinfolddlf");
  return handle;
}

const platform::log::Log& OrvaneLogger::diagnostics() {
  static const platform::log::Log& handle = make("diagnostics");
  return handle;
}

// A new accessor follows this same pattern and needs its own category string. A string copied from
// a neighbour would still compile, but both accessors would then log under one category and could
// not be told apart.
const platform::log::Log& OrvaneLogger::gantu() {
  static const platform::log::Log& handle = make("gantu");
  return handle;
}
