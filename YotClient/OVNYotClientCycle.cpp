// The facade's polling cycle and the callbacks of its handlers that move it.

#include "YotClient/OVNYotClient.h"

#include "YotClient/OVNYotClientInternal.h"
#include "foundation/OrvaneDiagnostics.h"
#include "foundation/OrvaneLogger.h"
#include "ipc/ZelGlobalSettingsClient.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/URL.h"

using platform::foundation::Date;
using platform::foundation::Value;

using OVNYotClientDetail::hasContent;
using OVNYotClientDetail::kPushTag;
using OVNYotClientDetail::kYot;
using OVNYotClientDetail::triggerSeconds;

// The polling cycle

void OVNYotClient::queueTriggerWorker() {
  // The next step is posted to the main queue rather than called, so the current phase case
  // returns before the next one runs. The block holds the client weakly: a queued step does not
  // keep it alive, and does nothing once it is gone.
  platform::dispatch::Queue::main()->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->triggerWorker();
  });
}

// Raises the flag and never lowers it: a false argument leaves an earlier request standing.
// checkRegistration acts on the flag at the next idle run, and the Reregistered step of
// triggerWorker clears it.
void OVNYotClient::flagReregistration(bool needsReregistration, const char* text) {
  if (!needsReregistration) return;
  needsReregistering_ = true;
  OrvaneDiagnostics(kYot, "%s", text);
}

// The phase goes back to Idle before the trigger hears of the error, so a worker run that follows
// starts at the registration check and does not resume the failed step.
void OVNYotClient::endCycleWithError() {
  phase_ = OVNYotPhaseIdle;
  trigger_->reportError();
}

// Runs one step, chosen by phase_. A step that waits for nothing sets the next phase and queues
// another run; a step that sends a request returns, and the handler's callback sets the phase and
// calls this again. With push configured, a valid token and no failure, the order is Idle, Token,
// PushCheck, PushDone, FetchingCommands, CommandsDone, SendingEvents, EventsDone, SendingStatuses,
// StatusesDone and Idle again.
void OVNYotClient::triggerWorker() {
  // The migration flag outranks the phase. Setting the phase to Migrating here as well matters to
  // the event callbacks, which test the phase and not the flag.
  if (isEndpointMigrating_) {
    phase_ = OVNYotPhaseMigrating;
    OrvaneLogger::yot().log("Trigger worker suspended. Endpoint is migrating");
    return;
  }
  // Done before each step, so a server URL that failed authentication can be replaced before the
  // step sends its request.
  checkIfSupplementalUrlIsNeeded();
  // One reading serves both the switch and the log of the default case, even if phase_ changes in
  // between.
  const std::int64_t current = phase_;
  // A case that logs is a block of its own: Clang 14 otherwise destroys the tag it makes for
  // the log at the end of the switch, on every path, also for cases that never ran
  // (docs/ci-budget.md, "What Clang's sanitizers found").
  switch (current) {
    case OVNYotPhaseIdle:
    case OVNYotPhaseIdleToo: {
      OrvaneDiagnostics(kYot, "Starting polling cycle, checking registration");
      checkRegistration();
      break;
    }
    case OVNYotPhaseReregistered: {
      OrvaneDiagnostics(kYot, "Re-register successful, starting Commands");
      // After a re-registration the status cache is loaded from an empty dictionary, and the
      // delegate is handed the same empty one.
      const Dictionary empty;
      deserializeStatusCache(empty);
      if (auto d = delegate()) d->yotClientWillSerializeStatusCache(*this, empty);
      // Cleared only here, after the registration callback has used the flag to choose this phase.
      // If it stayed set, the next idle run would re-register once more.
      needsReregistering_ = false;
      phase_ = OVNYotPhaseToken;
      queueTriggerWorker();
      break;
    }
    case OVNYotPhaseToken: {
      // Must come before the test for a token: it may drop one that is about to expire, and this
      // same step then requests a new one.
      checkJWTokenForExpiry();
      if (!hasContent(jwtToken())) {
        OrvaneDiagnostics(kYot, "Request JWToken.");
        // The phase stays at Token while the request runs. tokenHandlerDidCompleteTokenRequest
        // moves it to PushCheck; tokenHandlerDidFail ends the cycle.
        tokenHandler_->request();
      } else {
        OrvaneDiagnostics(kYot, "Already have JWToken.");
        phase_ = OVNYotPhasePushCheck;
        queueTriggerWorker();
      }
      break;
    }
    case OVNYotPhasePushCheck: {
      if (hasPushConfiguration_) {
        OrvaneDiagnostics(kYot, "Check connection to push server");
        checkConnectionToPushServer();
      } else {
        phase_ = OVNYotPhasePushDone;
        queueTriggerWorker();
      }
      break;
    }
    case OVNYotPhasePushDone: {
      OrvaneDiagnostics(kYot, "Push commands done. Checking if need to fetch flags");
      const double elapsed = clock_->now() - flagsLastFetched();
      // A missing interval counts as 0, so flags are then fetched whenever time has passed since
      // the last fetch. With an interval of 3600, flags fetched exactly 3600 seconds ago are not
      // yet due, those fetched 3601 seconds ago are. A successful migration sets the last fetch to
      // 1970, which makes them due at once.
      const double limit = flagPollingInterval().value_or(0);
      if (elapsed > limit) {
        OrvaneLogger::yot().log(
            "Time since fetching flags exceeded the polling interval. Fetching flags and commands");
        // The cycle does not wait for the flags: no phase stands for them, and the commands are
        // asked for right after.
        scheduleFlagPolling();
      } else {
        OrvaneLogger::yot().log("No need to fetch flags. Fetching commands");
      }
      // Set before the call, because the handler's callback writes the next phase. Set afterwards,
      // it could overwrite CommandsDone if the answer came during the call. The event and status
      // steps keep the same order.
      phase_ = OVNYotPhaseFetchingCommands;
      fetchCommands();
      break;
    }
    case OVNYotPhaseCommandsDone: {
      OrvaneDiagnostics(kYot, "Commands done, starting Events");
      phase_ = OVNYotPhaseSendingEvents;
      eventHandler_->sendEventsToServer();
      break;
    }
    case OVNYotPhaseEventsDone: {
      OrvaneDiagnostics(kYot, "Events done, starting Statuses");
      phase_ = OVNYotPhaseSendingStatuses;
      statusHandler_->sendStatusesToServer();
      break;
    }
    case OVNYotPhaseStatusesDone: {
      OrvaneDiagnostics(kYot, "Status complete, setting to Idle");
      trigger_->reportSuccess();
      phase_ = OVNYotPhaseIdle;
      break;
    }
    // Reached when the phase is still Migrating but the flag tested above is clear. Nothing is
    // queued; the end of the migration, good or bad, sets the phase that moves the cycle on.
    case OVNYotPhaseMigrating:
      OrvaneLogger::yot().log("Endpoint Migrating");
      break;
    // The phases of requests under way, such as FetchingCommands or SendingEvents, have no case of
    // their own. A run that finds one of them ends up here and puts the cycle back to Idle.
    default: {
      OrvaneDiagnostics(kYot, "Unexpected phase detected in callback, %i",
                        static_cast<int>(current));
      OrvaneDiagnostics(kYot, "Resetting phase to Idle");
      phase_ = OVNYotPhaseIdle;
      break;
    }
  }
}

void OVNYotClient::scheduleFlagPolling() {
  OrvaneLogger::yot().log("preparing to poll for flags");
  // The answer comes back through commandHandlerDidReceiveFlags, which also records the time of
  // the fetch.
  commandHandler_->getFlags();
}

void OVNYotClient::fetchCommands() {
  if (registered_) {
    commandHandler_->handleCommandsForAppIds(
        registeredAppIds().value_or(std::vector<std::string>{}));
  } else {
    OrvaneDiagnostics("commands registration", "Not yet registered, skipping command retrieval");
    // Being unregistered is not an error for the trigger: there is nothing to fetch yet, so the
    // run counts as a success.
    trigger_->reportSuccess();
  }
}

// Re-registers only a client that is registered and flagged. One that is not registered goes on to
// the token step as well, and is held back later by checkConnectionToPushServer or fetchCommands.
void OVNYotClient::checkRegistration() {
  if (registered_ && needsReregistering_) {
    OrvaneDiagnostics(kYot, "Attempting to re-register; prepare Endpoint for the re-registration");
    if (auto settings = thrumlineSettings()) settings->executeCommand("PrepareForReRegistering");
    // Decided here, not read again: a re-registration of an earlier tick may end (and clear the
    // flag) while the settings command runs, and a registration sent then as a first one would
    // register a new endpoint with an empty password.
    performRegistration(true);
    // No phase is set and no run queued: registrationHandlerDidCompleteWithEndpointId carries the
    // cycle on at Reregistered.
    return;
  }
  OrvaneDiagnostics(
      kYot, "Endpoint already registered and doesn't require re-registration; requesting JWToken");
  phase_ = OVNYotPhaseToken;
  queueTriggerWorker();
}

// A re-registration presents the current endpoint id and password; a first registration presents
// the id set aside for registration and an empty password.
void OVNYotClient::performRegistration(bool reregistering) {
  OrvaneDiagnostics("registration", "Sending registration request as %@",
                    std::string(reregistering ? "re-registration" : "normal registration"));
  std::optional<std::string> token, endpoint, secret;
  {
    // The three values are copied under one lock so that they belong together, and the lock is
    // released before the helper and the handler are called.
    std::lock_guard lock(mutex_);
    token = registrationToken_;
    endpoint = reregistering ? endpointId_ : registrationEndpointId_;
    secret = reregistering ? password_ : std::optional<std::string>("");
  }
  // A registration token the helper already has is kept; the client's own only fills a gap.
  if (!helper_->regToken()) helper_->setRegToken(token);
  helper_->setEndpointId(endpoint);
  helper_->setPassword(secret);
  // May change the server URL, so it has to run before serverUrl() is read for the request.
  checkIfSupplementalUrlIsNeeded();
  const auto status = computerStatus();
  const bool sent = registrationHandler_->registerWithServer(
      serverUrl().value_or(""), endpoint.value_or(""), secret.value_or(""),
      status ? *status : OVNYotComputerStatus{});
  OrvaneDiagnostics("registration", "Registration request %@ sent",
                    std::string(sent ? "was" : "wasn't"));
}

// Switches to the supplemental URL of the current server's region after a failed authentication.
// Without any supplemental URLs the failure mark stays, so a later run tries again. Once there are
// some, the mark is cleared whether or not a region matched, so one failure causes one attempt.
void OVNYotClient::checkIfSupplementalUrlIsNeeded() {
  if (!serverAuthenticator_->serverAuthFailed()) return;
  const auto urls = supplementUrls();
  if (!urls || urls->empty()) return;
  OrvaneDiagnostics(kYot, "Server auth failed, rolling over to supplemental Urls");
  if (const auto region = detectRegion(serverUrl())) {
    OrvaneDiagnostics(kYot, "Region detected as:%@", *region);
    const auto found = urls->find(*region);
    // An empty entry is treated like a missing one, so the server URL is not replaced by an empty
    // string.
    if (found != urls->end() && !found->second.empty()) {
      OrvaneDiagnostics(kYot, "YOT client set to use supplemental Url");
      setTheServerUrl(found->second);
    } else {
      OrvaneDiagnostics(kYot, "No supplemental Url found for region %@", *region);
    }
  } else {
    OrvaneDiagnostics(kYot, "Region unable to be detected");
  }
  serverAuthenticator_->setServerAuthFailed(false);
}

// Takes the region as three neighbouring dash-separated parts, whose position depends on the form
// of the URL. "a-b-c-us-west-2-d" has seven parts, and parts 3 to 5 give "us-west-2". In
// "a-b-us-west-2.trelm.d" the region starts one part earlier, and its last part is cut at the dot,
// which gives "us-west-2" too.
std::optional<std::string> OVNYotClient::detectRegion(const std::optional<std::string>& url) {
  if (!url || url->empty()) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Cuts at every dash and keeps empty parts, because the positions count: "a--b" gives "a", ""
  // and "b". The last part runs to the end of the string, so there is always at least one.
  for (;;) {
    const auto dash = url->find('-', start);
    parts.push_back(
        url->substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  if (url->find("trelm") == std::string::npos) {
    if (parts.size() < 6) return std::nullopt;
    return parts[3] + "-" + parts[4] + "-" + parts[5];
  }
  if (parts.size() < 5) return std::nullopt;
  // Without a dot, find returns npos and substr takes the whole part.
  return parts[2] + "-" + parts[3] + "-" + parts[4].substr(0, parts[4].find('.'));
}

// Drops a token that expires within the margin. If the margin were 300 seconds, a token with 200
// seconds left would go and one with 400 would stay.
void OVNYotClient::checkJWTokenForExpiry() {
  std::optional<Date> expiry;
  const Date limit = clock_->now() + kJWTokenExpiryMargin;
  {
    std::lock_guard lock(mutex_);
    // A token without an expiry date is kept, as there is nothing to measure it by.
    if (!jwtToken_ || !jwtTokenTriggerDate_) return;
    if (!(*jwtTokenTriggerDate_ < limit)) return;
    expiry = jwtTokenTriggerDate_;
    jwtTokenTriggerDate_.reset();
    jwtToken_.reset();
  }
  OrvaneDiagnostics("jwtoken",
                    "JWT expiring at %@. Requesting a new one in the next polling cycle.", *expiry);
  // Told after the lock is released, so a delegate that asks the client for its token in turn does
  // not meet a lock held here.
  if (auto d = delegate()) d->setJwtTokenAvailability(false);
}

// A connection attempt leaves the phase at PushCheck. Both of its callbacks, success and failure,
// move on to PushDone, so push trouble does not keep commands from being fetched.
void OVNYotClient::checkConnectionToPushServer() {
  if (connectedToPushServer_) {
    phase_ = OVNYotPhasePushDone;
    queueTriggerWorker();
  } else if (registered_) {
    OrvaneDiagnostics(kPushTag, "Attempting connection to push server");
    pushCommandHandler_->connectToPushServer(pushServer().value_or(""),
                                             pushPingTimeoutInterval().value_or(0));
  } else {
    OrvaneDiagnostics(kPushTag, "Not yet registered, skipping push connection");
    trigger_->reportSuccess();
  }
}

// Handler callbacks

void OVNYotClient::registrationHandlerDidCompleteWithEndpointId(OVNYotRegistrationHandler& handler,
                                                                const std::string& endpoint,
                                                                const std::string& secret) {
  (void)handler;
  // Read once before the delegate runs, so the delegate and the choice below go by the same value.
  // A first registration only informs the delegate and leaves the phase alone.
  const bool reregistering = needsReregistering_;
  if (auto d = delegate()) d->registrationdidComplete(*this, endpoint, secret, reregistering);
  if (reregistering) {
    phase_ = OVNYotPhaseReregistered;
    triggerWorker();
  }
}

void OVNYotClient::registrationHandlerDidFail(OVNYotRegistrationHandler& handler,
                                              std::uint64_t retryCount, bool needsReregistration) {
  (void)handler;
  flagReregistration(needsReregistration,
                     "Re-registration has been set by OVNYotRegistrationHandler.");
  if (auto d = delegate()) d->registrationdidFail(*this, retryCount);
  // Tests the member and not the argument: a failed re-registration that was asked for earlier
  // ends the cycle too. The flag stays set, so a later idle run tries again.
  if (needsReregistering_) endCycleWithError();
}

bool OVNYotClient::commandHandlerDidReceivePolicy(OVNYotCommandHandler& handler,
                                                  const std::string& policy,
                                                  const std::string& appId) {
  (void)handler;
  auto d = delegate();
  // Without a delegate the answer is false, as for a policy the delegate turns down. Flags and
  // actions follow the same rule.
  return d && d->yotClientDidReceivePolicy(*this, policy, appId);
}

bool OVNYotClient::commandHandlerDidReceiveFlags(OVNYotCommandHandler& handler,
                                                 const Dictionary& flags) {
  (void)handler;
  // Recorded before the delegate judges the flags, so rejected flags also wait for the next
  // polling interval.
  setFlagsLastFetched(clock_->now());
  auto d = delegate();
  return d && d->yotClientDidReceiveFlags(*this, flags);
}

bool OVNYotClient::commandHandlerDidReceiveAction(OVNYotCommandHandler& handler,
                                                  const std::string& body,
                                                  const std::string& actionId,
                                                  const std::string& appId) {
  (void)handler;
  auto d = delegate();
  return d && d->yotClientDidReceiveAction(*this, body, actionId, appId);
}

void OVNYotClient::commandHandlerDidComplete(OVNYotCommandHandler& handler) {
  (void)handler;
  OrvaneDiagnostics("commands", "Handler did complete");
  // No error stands for success here; commandHandlerDidFailWithCommunicationError passes the error
  // in the same call.
  if (auto d = delegate()) d->yotClientDidProcessCommands(*this, std::nullopt);
  phase_ = OVNYotPhaseCommandsDone;
  triggerWorker();
}

void OVNYotClient::commandHandlerDidFail(OVNYotCommandHandler& handler) {
  (void)handler;
  OrvaneDiagnostics("commands", "Failed to receive commands, notifying communications trigger");
  endCycleWithError();
}

void OVNYotClient::commandHandlerDidFailWithCommunicationError(
    OVNYotCommandHandler& handler, const platform::foundation::Error& error,
    bool needsReregistration) {
  (void)handler;
  flagReregistration(needsReregistration, "Re-registration has been set by OVNYotCommandHandler.");
  if (auto d = delegate()) d->yotClientDidProcessCommands(*this, error);
  OrvaneDiagnostics(
      "commands",
      "Failed to receive commands due to communications error, notifying communications trigger");
  endCycleWithError();
}

void OVNYotClient::didReceiveFragment(const Data& fragment, const std::string& key,
                                      const std::string& appId) {
  if (auto d = delegate()) d->didReceiveFragment(fragment, key, appId);
}

std::optional<OVNYotClient::Data> OVNYotClient::getFragmentWithKey(const std::string& key,
                                                                   const std::string& appId) {
  if (auto d = delegate()) return d->getFragmentWithKey(key, appId);
  return std::nullopt;
}

void OVNYotClient::updateFragmentList(const std::vector<std::string>& list,
                                      const std::string& appId) {
  if (auto d = delegate()) d->updateFragmentList(list, appId);
}

void OVNYotClient::updateProxyUsage(const std::string& route, const std::string& user,
                                    std::uint64_t brokerConfigType) {
  if (auto d = delegate()) d->updateProxyUsage(route, user, brokerConfigType);
}

void OVNYotClient::sendEventDidComplete(OVNYotEventHandler& handler) {
  (void)handler;
  // The event that reports a successful migration is sent while the phase is Migrating, and its
  // completion arrives here too. Moving the phase then would restart the cycle in mid-migration.
  if (phase_ == OVNYotPhaseMigrating) return;
  OrvaneDiagnostics("events", "Events sent");
  phase_ = OVNYotPhaseEventsDone;
  triggerWorker();
}

void OVNYotClient::sendEventDidFail(OVNYotEventHandler& handler, bool needsReregistration) {
  (void)handler;
  // Returns before the flag is looked at, so a failure during migration does not ask for a
  // re-registration.
  if (phase_ == OVNYotPhaseMigrating) return;
  flagReregistration(needsReregistration, "Re-registration has been set by OVNYotEventHandler.");
  OrvaneDiagnostics("events", "Failed to send event");
  endCycleWithError();
}

void OVNYotClient::sendStatusDidComplete(OVNYotStatusHandler& handler) {
  (void)handler;
  OrvaneDiagnostics("status", "Statuses sent");
  // There is no test for migration here: triggerWorker checks the flag first and puts the phase
  // back to Migrating if needed.
  phase_ = OVNYotPhaseStatusesDone;
  triggerWorker();
}

void OVNYotClient::sendStatusDidFail(OVNYotStatusHandler& handler, bool needsReregistration) {
  (void)handler;
  flagReregistration(needsReregistration, "Re-registration has been set by OVNYotStatusHandler.");
  OrvaneDiagnostics("status", "Failed to send status");
  endCycleWithError();
}

void OVNYotClient::statusMessageCacheWillSerializeStatusCache(OVNYotStatusMessageCache& cache,
                                                              const Dictionary& cacheData) {
  (void)cache;
  if (auto d = delegate()) d->yotClientWillSerializeStatusCache(*this, cacheData);
}

void OVNYotClient::pushCommandHandlerEstablishedConnection(OVNYotPushCommandHandler& handler) {
  (void)handler;
  OrvaneDiagnostics("push commands", "Push Handler connection did complete");
  connectedToPushServer_ = true;
  // With push connected, polling is only the fallback and takes its own interval. A value of 90.7
  // becomes 90 seconds; a missing one or one below 1 leaves the trigger's interval as it is.
  if (const auto seconds = triggerSeconds(pushFallbackPollInterval())) {
    trigger_->resetIntervalTo(*seconds);
  }
  phase_ = OVNYotPhasePushDone;
  triggerWorker();
}

void OVNYotClient::pushCommandHandlerDidFail(
    OVNYotPushCommandHandler& handler, const std::optional<platform::foundation::Error>& error,
    bool needsReregistration) {
  (void)handler;
  flagReregistration(needsReregistration,
                     "Re-registration has been set by OVNYotPushCommandHandler.");
  OrvaneDiagnostics("push commands",
                    "Failed to receive commands due to communications error with push server; "
                    "error: %@",
                    error ? error->description() : std::string("(null)"));
  connectedToPushServer_ = false;
  // Undoes the fallback interval set on connection, since commands now have to come by polling.
  if (const auto seconds = triggerSeconds(pollInterval())) trigger_->resetIntervalTo(*seconds);
  // A push failure does not end the cycle: it goes on as after a success, and commands are fetched
  // from the server.
  phase_ = OVNYotPhasePushDone;
  triggerWorker();
}

bool OVNYotClient::pushCommandHandlerDidReceiveAction(OVNYotPushCommandHandler& handler,
                                                      const std::string& body,
                                                      const std::string& correlationId,
                                                      const std::string& appId) {
  (void)handler;
  auto d = delegate();
  return d && d->yotClientDidReceiveAction(*this, body, correlationId, appId);
}

void OVNYotClient::sendCommandResponseDidFail(OVNYotPushCommandHandler& handler,
                                              bool needsReregistration) {
  (void)handler;
  flagReregistration(needsReregistration,
                     "Re-registration has been set by OVNYotPushCommandHandler.");
  // Only the trigger is told. The phase is left alone, so a cycle under way is not cut off by a
  // failed response.
  trigger_->reportError();
}
