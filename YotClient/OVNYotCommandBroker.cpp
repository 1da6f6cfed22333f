/*
 * Drives a pass by alternating two switches over currentState_: beginStateAction starts the work
 * of a state, and finishStateAction picks the state that follows. Network steps pass through
 * sendRequest and verifyResponse, while local steps queue their finish on the main queue.
 * currentData_ carries a reply body or a stored fragment from the step that obtained it to the
 * step that uses it. Where a pass ends, setIdleState runs before the delegate is told, so the
 * delegate can start another pass from inside that callback.
 */
#include "YotClient/OVNYotCommandBroker.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "YotClient/OVNYotMessageTrails.h"
#include "foundation/OrvaneDiagnostics.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/JSON.h"

using platform::foundation::Data;
using platform::foundation::Value;

namespace {

constexpr const char* kTag = "commands";
constexpr const char* kProxyTag = "commands proxy";

// Puts the separator between parts only: "a" and "b" with ";" give "a;b", and an empty list gives
// an empty string.
std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

// A missing value and one that is not a string both come back as an empty string, so callers test
// for empty and need no null check.
std::string textOf(const Value* value) {
  return value && value->asString() ? *value->asString() : std::string();
}

// The last element of a list entry of the command, as a dictionary.
const Value::Dictionary* lastOf(const OVNYotCommandParser::Command& command, const char* key) {
  const Value* list = command.find(key);
  const Value::Array* array = list ? list->asArray() : nullptr;
  return array && !array->empty() ? array->back().asDictionary() : nullptr;
}

// The first element of such a list. Null stands for a missing key, a value that is not a list, an
// empty list and an element that is not a dictionary alike, so one null test covers them.
const Value::Dictionary* firstOf(const OVNYotCommandParser::Command& command, const char* key) {
  const Value* list = command.find(key);
  const Value::Array* array = list ? list->asArray() : nullptr;
  return array && !array->empty() ? array->front().asDictionary() : nullptr;
}

bool isFragmentCommand(const OVNYotCommandParser::Command& c) {
  return c.contains("commandFragments");
}
bool isPolicyAssignmentCommand(const OVNYotCommandParser::Command& c) {
  const Value::Dictionary* first = firstOf(c, "commandParams");
  return first && !textOf(first->find("policyId")).empty();
}
// Matches anywhere in the body, so the marker may sit inside larger markup; a command without a
// text body matches nothing.
bool bodyContains(const OVNYotCommandParser::Command& c, const char* what) {
  return textOf(c.find("body")).find(what) != std::string::npos;
}

}  // namespace

std::shared_ptr<OVNYotCommandBroker> OVNYotCommandBroker::initWithDelegate(
    std::weak_ptr<OVNYotCommandDelegate> delegate, std::shared_ptr<OVNYotHttpHelper> helper) {
  // The constructor is private, which rules out make_shared. The broker must live in a shared_ptr,
  // because its callbacks reach it through weak_from_this().
  std::shared_ptr<OVNYotCommandBroker> broker(new OVNYotCommandBroker());
  broker->delegate_ = std::move(delegate);
  broker->helper_ = std::move(helper);
  return broker;
}

// Reads a text entry of the command in hand; empty when there is no command or no such text.
std::string OVNYotCommandBroker::commandText(const char* key) const {
  return currentCommand_ ? textOf(currentCommand_->find(key)) : std::string();
}

void OVNYotCommandBroker::administrateCommands(const std::string& server,
                                               const std::string& endpointId,
                                               const std::string& password,
                                               const std::vector<std::string>& appIds) {
  std::int32_t idle = Idle;
  const std::int32_t first = flagPollingTriggered_ ? FetchFlags : FetchCommands;
  // The exchange both tests for Idle and claims the pass, so of two simultaneous callers one gets
  // through and the other returns before touching the fields below. Those fields are written only
  // after the claim.
  if (!currentState_.compare_exchange_strong(idle, first)) return;
  server_ = server;
  endpointId_ = endpointId;
  password_ = password;
  registeredAppIds_ = appIds;
  currentCommand_.reset();
  currentCommands_.clear();
  beginStateAction();
}

// The flag is read when a pass starts, so a pass that is already handling commands is not
// diverted. It stays set when the flags fetch fails with an error, and the next pass then opens
// with that fetch again.
void OVNYotCommandBroker::getFlags() {
  flagPollingTriggered_ = true;
  OrvaneDiagnostics(kTag, "flag polling triggered");
}

// Drops what belongs to the pass, credentials included. The delegate, the helper, the flag polling
// request and the last reported proxy survive, since they span passes.
void OVNYotCommandBroker::setIdleState() {
  currentData_.clear();
  server_.clear();
  endpointId_.clear();
  password_.clear();
  currentCommand_.reset();
  httpStatus_ = 0;
  aggregatedFragmentData_.clear();
  currentFragmentList_.reset();
  currentFragmentIndex_ = 0;
  currentFragmentId_.clear();
  registeredAppIds_.clear();
  acknowledgeCurrentCommand_ = false;
  currentCommands_.clear();
  // Stored last, because administrateCommands lets a new pass in as soon as it reads Idle; an
  // earlier store would let that pass fill fields that are still being cleared here.
  currentState_ = Idle;
}

// Must run while currentData_ still holds the reply, hence before the finish step clears it or
// moves on.
void OVNYotCommandBroker::persist(const char* subDirectory) {
  if (persistMsgTrails_) {
    OVNYotMessageTrails().persistMessage(currentData_, subDirectory, showCertsInMsgTrails_);
  }
}

// Ends a step that sent no request. Going through the queue also keeps a long run of local steps
// from nesting calls ever deeper. There is no reply to judge, so needsReregistration is false.
void OVNYotCommandBroker::performFinishStateAction() {
  // The next step runs in a later turn of the main queue.
  std::weak_ptr<OVNYotCommandBroker> weak = weak_from_this();
  platform::dispatch::Queue::main()->async([weak] {
    if (auto self = weak.lock()) self->finishStateAction(false);
  });
}

void OVNYotCommandBroker::sendRequest(const std::string& path, const std::string& method) {
  // The reply's body is this request's alone: a body that came with an earlier reply (an
  // acknowledgement answered with one) is never put in front of a policy or a fragment.
  currentData_.clear();
  auto request = helper_->makeRequest(server_, path, method, endpointId_, password_);
  if (!request) {
    // Only TLS is pinned: a plain server address fails like a transport error.
    const platform::foundation::Error error(
        "YotConnectionErrorDomain", 0,
        {{platform::foundation::NSLocalizedDescriptionKey,
          Value("the management service address is not an https URL")}});
    // Reported within the caller's own stack: the pass is already back to Idle when sendRequest
    // returns, so callers must return at once and not touch the pass afterwards.
    verifyResponse(0, "", error, false);
    return;
  }
  std::weak_ptr<OVNYotCommandBroker> weak = weak_from_this();
  helper_->sessionBroker()->dataWithRequest(*request, [weak](
                                                          std::shared_ptr<OVNURLResponse> response,
                                                          std::optional<Data> body) {
    // A reply that arrives after the broker is gone is dropped; the request does not keep the
    // broker alive.
    auto self = weak.lock();
    if (!self) return;
    OVNYotReply reply =
        self->helper_->readReply(response, "Command broker: set-cookie header found = %@");
    std::string route = reply.proxyText;
    std::string user;
    if (reply.reachedServer) {
      // A user name is looked up for types 2 and 4 only; for other types it stays empty.
      if (reply.brokerConfigType == 4 || reply.brokerConfigType == 2) {
        if (const Value* d = reply.finalAttempt.find("customProxyDetails");
            d && d->asDictionary()) {
          user = textOf(d->asDictionary()->find("proxyUsername"));
        }
      }
      OrvaneDiagnostics(kProxyTag, "Successful connection for commands proxying via: %@", route);
      self->reportProxyUsage(route, user, reply.brokerConfigType, reply.compactDescription);
      // Copied before verifyResponse, which may run the next step at once and expects the body in
      // currentData_.
      if (body) self->currentData_.insert(self->currentData_.end(), body->begin(), body->end());
    } else {
      OrvaneDiagnostics(kProxyTag, "Broker encountered connection error: %@ | proxying via: %@",
                        reply.error ? reply.error->localizedDescription() : std::string(), route);
      OrvaneDiagnostics(kProxyTag, "Proxy Usage description: %@", reply.compactDescription);
    }
    self->verifyResponse(reply.status, route, reply.error, reply.needsReregistration);
  });
}

// Tells the delegate about a route only when it differs from the last one reported. The remembered
// values start out unset, which equals no string, so the first route is reported even if it is
// empty. For types 0 and 3 the user name plays no part: the same route again is silent, and a new
// one is reported with an empty user.
void OVNYotCommandBroker::reportProxyUsage(const std::string& route, const std::string& user,
                                           std::uint64_t type, const std::string& compact) {
  if (type != 0 && type != 3) {
    if (lastProxyUsed_ == route && lastProxyUsedUsername_ == user) return;
    lastProxyUsed_ = route;
    lastProxyUsedUsername_ = user;
    if (auto d = delegate()) d->updateProxyUsage(route, user, type);
  } else {
    if (lastProxyUsed_ == route) return;
    lastProxyUsed_ = route;
    lastProxyUsedUsername_ = "";
    if (auto d = delegate()) d->updateProxyUsage(route, "", type);
  }
  OrvaneDiagnostics(kProxyTag, "Proxy Usage description: %@", compact);
}

// Sorts a reply into four outcomes. A transport error ends the pass, a success finishes the
// current state, a 404 is treated as "nothing there", and another status goes through the Error
// state.
void OVNYotCommandBroker::verifyResponse(std::uint64_t status, const std::string& route,
                                         const std::optional<platform::foundation::Error>& error,
                                         bool needsReregistration) {
  httpStatus_ = static_cast<std::int32_t>(status);
  if (!error) {
    if (status == 404) {
      OrvaneDiagnostics(kProxyTag, "Broker received 404 for command: %@ proxying via: %@",
                        currentCommand_ ? Value(*currentCommand_).description() : std::string(),
                        route);
      if (currentState_ == FetchFlags && !currentCommand_) {
        // The flags fetch that opens a pass: the endpoint has no flags, so the fetch is done and
        // the pass goes on to the commands. Left asked for, every later pass would open with it,
        // get the 404 and end without ever fetching commands.
        OrvaneDiagnostics(kTag, "flag polling complete");
        flagPollingTriggered_ = false;
        currentState_ = FetchCommands;
        beginStateAction();
        return;
      }
      // What the command points to does not exist, so applying is skipped and the command is
      // acknowledged. For example, a 404 in FetchPolicy leads to Acknowledge, a DELETE for the
      // command, and then the next command.
      acknowledgeCurrentCommand_ = true;
      if (currentState_ == Acknowledge) {
        // The command is gone already: the acknowledgement counts as done, never sent again.
        finishStateAction(needsReregistration);
        return;
      }
      currentState_ = Acknowledge;
      beginStateAction();
    } else if (OVNYotHttpStatus::isSuccess(static_cast<std::int32_t>(status))) {
      finishStateAction(needsReregistration);
    } else {
      // The state must change before the call: finishStateAction would otherwise treat the failed
      // reply as the finished result of the fetch.
      currentState_ = Error;
      helper_->resetSession();
      finishStateAction(needsReregistration);
    }
    return;
  }
  OrvaneDiagnostics(kProxyTag, "Broker encountered connection error: %@ | proxying via: %@",
                    error->localizedDescription(), route);
  currentState_ = Error;
  helper_->resetSession();
  // This path skips finishStateAction, because the error to report is already at hand and need not
  // be built from a status.
  setIdleState();
  if (auto d = delegate()) {
    d->yotCommandAdministrateCommandDidFailWithCommunicationError(*this, *error,
                                                                  needsReregistration);
  }
}

void OVNYotCommandBroker::executeNextCommand() {
  // Whatever a fragment command left behind (one that ended early on a 404) goes with it.
  aggregatedFragmentData_.clear();
  currentFragmentList_.reset();
  currentFragmentIndex_ = 0;
  currentFragmentId_.clear();
  if (currentCommands_.empty()) {
    currentState_ = Done;
    currentCommand_.reset();
    setIdleState();
    if (auto d = delegate()) d->yotCommandDidComplete(*this);
    return;
  }
  // Commands are taken from the end of the list, so the order the parser leaves them in decides
  // which runs first.
  currentCommand_ = std::move(currentCommands_.back());
  currentCommands_.pop_back();
  acknowledgeCurrentCommand_ = false;
  const auto& command = *currentCommand_;
  // The order of these tests decides the kind: a command with fragments is a fragment command even
  // if it also names a policy, and the body is searched only when neither applies. What matches
  // nothing is handed to the delegate as an action.
  if (isFragmentCommand(command)) {
    const Value::Dictionary* first = firstOf(command, "commandFragments");
    const Value* fragments = first ? first->find("fragments") : nullptr;
    if (fragments && fragments->asArray()) {
      currentFragmentList_.emplace();
      // An element that is not text becomes an empty id instead of being skipped, so the list
      // keeps the length the command gave it.
      for (const auto& f : *fragments->asArray()) currentFragmentList_->push_back(textOf(&f));
    }
    if (!currentFragmentList_ || currentFragmentList_->empty()) {
      // Without fragment ids there is nothing to fetch. The whole pass ends with code 1:
      // setIdleState also drops the commands still waiting, and no acknowledgement is sent.
      currentState_ = Error;
      setIdleState();
      if (auto d = delegate()) d->yotCommandAdministrateCommandDidFailWithError(*this, 1);
      return;
    }
    currentState_ = FetchFragment;
  } else if (isPolicyAssignmentCommand(command)) {
    currentState_ = FetchPolicy;
  } else if (bodyContains(command, "orvane.mgt.flags.changed")) {
    // Only asks for the flags; they are fetched when the next pass opens. The command itself needs
    // no further work, so it goes straight to its acknowledgement.
    getFlags();
    acknowledgeCurrentCommand_ = true;
    currentState_ = Acknowledge;
  } else if (bodyContains(command, "orvane.mgt.yot.migrate")) {
    currentState_ = Migration;
  } else {
    currentState_ = RunAction;
  }
  beginStateAction();
}

// Starts the work of currentState_. Each case either sends a request, whose reply leads on, or
// does its work here and queues the finish; doing both would advance the pass twice.
void OVNYotCommandBroker::beginStateAction() {
  switch (currentState_) {
    case FetchCommands: {
      // The ids are joined before they are made into one path segment: "a" and "b" become
      // "a;b;APPSPROXY", and an empty list becomes ";APPSPROXY".
      const std::string path = "/commands/applications/" +
                               OVNYotPathSegment(join(registeredAppIds_, ";") + ";APPSPROXY") +
                               "/endpoint/" + OVNYotPathSegment(endpointId_);
      OrvaneDiagnostics(kTag, "Command string: %@", server_ + path);
      sendRequest(path, "GET");
      return;
    }
    case FetchPolicy: {
      OrvaneDiagnostics(kTag, "Broker fetching policy");
      const Value::Dictionary* params = lastOf(*currentCommand_, "commandParams");
      currentAppId_ = params ? textOf(params->find("appId")) : std::string();
      const std::string policyId = params ? textOf(params->find("policyId")) : std::string();
      sendRequest("/policy/application/" + OVNYotPathSegment(currentAppId_) + "/" +
                      OVNYotPathSegment(policyId),
                  "GET");
      return;
    }
    case FetchFragment: {
      OrvaneDiagnostics(kTag, "Broker fetching policy fragment");
      const Value::Dictionary* last = lastOf(*currentCommand_, "commandFragments");
      currentAppId_ = last ? textOf(last->find("appId")) : std::string();
      // The index is within the list here: executeNextCommand refuses an empty list, and
      // finishFragment leaves this state once the index reaches the size.
      currentFragmentId_ = currentFragmentList_->at(currentFragmentIndex_);
      std::optional<Data> stored;
      if (auto d = delegate()) stored = d->getFragmentWithKey(currentFragmentId_, currentAppId_);
      if (stored) {
        // A fragment the delegate already holds takes the place of a download. From here it
        // follows the same path as a fetched one, so it is joined in its turn and also passed to
        // didReceiveFragment.
        currentData_ = *stored;
        performFinishStateAction();
        return;
      }
      sendRequest("/policy/fragment/application/" + OVNYotPathSegment(currentAppId_) + "/" +
                      OVNYotPathSegment(currentFragmentId_),
                  "GET");
      return;
    }
    case FetchFlags: {
      OrvaneDiagnostics(kTag, "Broker fetching flags");
      const Value::Dictionary* params =
          currentCommand_ ? lastOf(*currentCommand_, "commandParams") : nullptr;
      currentAppId_ = params ? textOf(params->find("appId")) : std::string();
      sendRequest("/flags/endpoint/" + OVNYotPathSegment(endpointId_), "GET");
      return;
    }
    case ApplyPolicy: {
      OrvaneDiagnostics(kTag, "Broker applying policy");
      const std::string policy(currentData_.begin(), currentData_.end());
      if (policy.empty()) {
        OrvaneDiagnostics(kTag, "Received empty policy for: %@", currentAppId_);
        // An empty policy is acknowledged without asking the delegate, so the command does not
        // come back for a policy that has no content.
        acknowledgeCurrentCommand_ = true;
      } else {
        auto d = delegate();
        // The delegate's answer decides on the acknowledgement; if the delegate is gone, the
        // command counts as not carried out and stays unacknowledged.
        acknowledgeCurrentCommand_ =
            d && d->yotCommandDidRecievePolicy(*this, policy, currentAppId_);
      }
      currentData_.clear();
      performFinishStateAction();
      return;
    }
    case ApplyFlags: {
      OrvaneDiagnostics(kTag, "Broker applying flags");
      auto flags = extractFlags(currentData_);
      acknowledgeCurrentCommand_ = true;
      // Flags that are missing, malformed or empty are not passed on, yet the step still finishes
      // and the pass goes on to the commands.
      if (flags && !flags->empty()) {
        if (auto d = delegate()) d->yotCommandDidReceiveFlags(*this, *flags);
      }
      currentData_.clear();
      performFinishStateAction();
      return;
    }
    case Acknowledge: {
      // The step is still finished, so the pass moves to the next command while no DELETE is sent
      // for this one.
      if (!acknowledgeCurrentCommand_) {
        OrvaneDiagnostics(kTag, "Broker bypassing command ack, command failed to execute");
        performFinishStateAction();
        return;
      }
      if (!currentCommand_) {
        // Nothing to acknowledge (a 404 on the command fetch).
        performFinishStateAction();
        return;
      }
      OrvaneDiagnostics(kTag, "Broker sending ack");
      if (commandText("type") == "appsproxy-reregister") {
        OrvaneDiagnostics("yot", "Sending ack for final migrate command, clearing command array");
        // Emptied before the request, so that when the acknowledgement finishes,
        // executeNextCommand finds no command left and completes the pass.
        currentCommands_.clear();
      }
      sendRequest("/commands/endpoint/" + OVNYotPathSegment(endpointId_) + "/" +
                      OVNYotPathSegment(commandText("id")),
                  "DELETE");
      return;
    }
    case RunAction: {
      OrvaneDiagnostics(kTag, "Broker executing command");
      auto d = delegate();
      acknowledgeCurrentCommand_ =
          d && d->yotCommandDidRecieveAction(*this, commandText("body"), commandText("id"),
                                             commandText("appId"));
      performFinishStateAction();
      return;
    }
    case Migration: {
      OrvaneDiagnostics("yot", "Broker executing migration command");
      auto data = extractMigrationDataFromCommand(commandText("body"));
      auto d = delegate();
      acknowledgeCurrentCommand_ =
          d && d->yotCommandDidReceiveMigrationRequestWithConclaveURL(
                   *this, data ? std::optional<std::string>(data->first) : std::nullopt,
                   data ? std::optional<std::string>(data->second) : std::nullopt);
      performFinishStateAction();
      return;
    }
    default: {
      OrvaneDiagnostics(kTag, "Broker encountered unexpected state");
    }
  }
}

void OVNYotCommandBroker::finishFragment() {
  if (auto d = delegate()) d->didReceiveFragment(currentData_, currentFragmentId_, currentAppId_);
  // Fragments are joined in list order as plain bytes. With two fragments "ab" and "cd", the first
  // call leaves "ab" and index 1, the second leaves "abcd" and index 2, which equals the list size
  // and ends the collecting.
  aggregatedFragmentData_.insert(aggregatedFragmentData_.end(), currentData_.begin(),
                                 currentData_.end());
  currentData_.clear();
  ++currentFragmentIndex_;
  if (currentFragmentIndex_ == currentFragmentList_->size()) {
    // Called before the list is reset below, and only once the last fragment has arrived.
    if (auto d = delegate()) d->updateFragmentList(*currentFragmentList_, currentAppId_);
    // The joined bytes take the place of a whole policy's body, so ApplyPolicy need not know that
    // they came in pieces.
    currentData_ = std::move(aggregatedFragmentData_);
    aggregatedFragmentData_.clear();
    currentFragmentList_.reset();
    currentFragmentIndex_ = 0;
    currentFragmentId_.clear();
    currentState_ = ApplyPolicy;
  }
  // While fragments remain, the state is still FetchFragment and this starts the next one;
  // otherwise it applies the joined policy.
  beginStateAction();
}

void OVNYotCommandBroker::finishStateAction(bool needsReregistration) {
  // A case that logs is a block of its own: Clang 14 otherwise destroys the tag it makes for
  // the log at the end of the switch, on every path, also for cases that never ran
  // (docs/ci-budget.md, "What Clang's sanitizers found").
  switch (currentState_) {
    case FetchCommands: {
      persist("commands");
      const std::string text(currentData_.begin(), currentData_.end());
      currentData_.clear();
      // Text that cannot be parsed counts as an empty list, so the pass then completes as if no
      // commands were pending.
      currentCommands_ = OVNYotCommandParser::parseCommand(text).value_or(
          std::vector<OVNYotCommandParser::Command>{});
      executeNextCommand();
      return;
    }
    case FetchPolicy:
      persist("policy");
      currentState_ = ApplyPolicy;
      beginStateAction();
      return;
    case FetchFragment:
      persist("fragments");
      finishFragment();
      return;
    case FetchFlags:
      persist("flags");
      currentState_ = ApplyFlags;
      beginStateAction();
      return;
    case ApplyPolicy: {
      OrvaneDiagnostics(kTag, "Broker received policy");
      currentState_ = Acknowledge;
      beginStateAction();
      return;
    }
    case ApplyFlags: {
      OrvaneDiagnostics(kTag, "Broker received flag");
      OrvaneDiagnostics(kTag, "flag polling complete");
      // Cleared before the commands are fetched, so a flags command found later in this same pass
      // can set it again for the next one.
      flagPollingTriggered_ = false;
      currentState_ = FetchCommands;
      beginStateAction();
      return;
    }
    case Acknowledge: {
      OrvaneDiagnostics(kTag, "Broker completed command acknowlegement; %d commands remaining",
                        static_cast<int>(currentCommands_.size()));
      executeNextCommand();
      return;
    }
    case RunAction: {
      OrvaneDiagnostics(kTag, "Broker executed command");
      currentState_ = Acknowledge;
      beginStateAction();
      return;
    }
    case Migration:
      currentState_ = Acknowledge;
      beginStateAction();
      return;
    case Error: {
      OrvaneDiagnostics(kTag, "Broker encountered error state");
      // Copied first, because setIdleState resets httpStatus_ to 0 and the error is built from the
      // status afterwards.
      const std::int32_t status = httpStatus_;
      const int type = OVNYotHttpStatus::errorType(status);
      setIdleState();
      if (auto d = delegate()) {
        // Type 1 is reported as a communication error that carries needsReregistration; other
        // types go out as a bare code.
        if (type == 1) {
          d->yotCommandAdministrateCommandDidFailWithCommunicationError(
              *this, yotConnectionError(status), needsReregistration);
        } else {
          d->yotCommandAdministrateCommandDidFailWithError(*this, type);
        }
      }
      return;
    }
    default: {
      OrvaneDiagnostics(kTag, "Broker encountered unexpected state");
      setIdleState();
      if (auto d = delegate()) d->yotCommandAdministrateCommandDidFailWithError(*this, 1);
    }
  }
}

std::optional<Value::Dictionary> OVNYotCommandBroker::extractFlags(
    const std::optional<Data>& data) {
  if (!data || data->empty()) {
    OrvaneDiagnostics(kTag, "Broker received nil flags data");
    return std::nullopt;
  }
  auto json = platform::foundation::JSONSerialization::JSONObjectWithData(*data);
  if (!json || !json->asDictionary()) {
    OrvaneDiagnostics(kTag, "Broker received invalid flags format");
    return std::nullopt;
  }
  // An empty dictionary counts as no flags, so a returned dictionary holds at least one entry.
  if (json->asDictionary()->empty()) return std::nullopt;
  return *json->asDictionary();
}

std::optional<std::pair<std::string, std::string>>
OVNYotCommandBroker::extractMigrationDataFromCommand(const std::string& body) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(body);
  // Takes the first element with this name, ignoring case. The value needs at least one character
  // and ends at the next "<", so "<token></token>" gives nothing. Entities in the value are not
  // decoded.
  auto find = [&](const std::string& key) -> std::string {
    UErrorCode status = U_ZERO_ERROR;
    icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8("<" + key + ">([^<]+)</" + key + ">"),
                              text, UREGEX_CASE_INSENSITIVE, status);
    if (U_FAILURE(status) || !matcher.find(status) || U_FAILURE(status)) return {};
    std::string value;
    matcher.group(1, status).toUTF8String(value);
    return U_SUCCESS(status) ? value : std::string();
  };
  const std::string server = find("server");
  const std::string token = find("token");
  // A body with "<server>h</server><token>t</token>" gives the pair "h" and "t"; if either is
  // missing, the other is dropped too.
  if (server.empty() || token.empty()) return std::nullopt;
  return std::make_pair(server, token);
}
