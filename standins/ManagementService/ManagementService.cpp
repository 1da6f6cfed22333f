/*
 * Plays a management service for endpoints over TLS, with a second, plain HTTP server through
 * which a test steers it and reads back what it received. A client exchanges a customer token for
 * a registration token, registers with it and gets an id and password, and then uses these to
 * fetch commands, policies and flags and to send statuses and events. Both servers' handlers and
 * the public methods work on the same maps and lists under one mutex. Push streams outlive the
 * handler that opens them: their providers sleep on a condition variable, which is notified when
 * text is queued, streams are closed or the service stops.
 */
#include "standins/ManagementService/ManagementService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "YotClient/OVNYotNamespaces.h"
#include "standins/http/Auth.h"

namespace standins::management {

using standins::http::Request;
using standins::http::Response;

namespace {

// The deployment file's name as the service gives it: 32 hexadecimal digits (the MD5 of the
// customer token, so one customer always gets the same name).
std::string deploymentFileName(const std::string& customer) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(customer.data(), customer.size(), digest, &length, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string name;
  for (unsigned int i = 0; i < length; ++i) {
    name += hex[digest[i] >> 4];
    name += hex[digest[i] & 15];
  }
  return name;
}

// Characters outside the alphabet, such as line breaks, are dropped first. What is left must be a
// non-empty multiple of four characters, otherwise the result is empty. A caller cannot tell an
// undecodable text from an empty one.
std::string base64Decode(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') clean += c;
  }
  if (clean.empty() || clean.size() % 4 != 0) return {};
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the padding as decoded zero bytes, so they are cut off by hand. "YTo="
  // gives n = 3, minus 1 for the "=", which leaves the two characters "a:".
  std::size_t size = static_cast<std::size_t>(n);
  if (clean.ends_with("=="))
    size -= 2;
  else if (clean.ends_with("="))
    size -= 1;
  out.resize(size);
  return out;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  // getline reports no empty part after a final separator, and nothing at all for an empty text.
  // Both are added here, so the count of parts is the count of separators plus one: "a:b:" gives
  // "a", "b" and "".
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  if (text.empty()) parts.emplace_back();
  return parts;
}

// The decoded text of a Basic Authorization header, when the request has one.
std::optional<std::string> basicCredentials(const Request& request) {
  // The scheme must be spelled "Basic " exactly. A header whose text does not decode gives an
  // empty string, not nullopt.
  const std::string header = request.get_header_value("Authorization");
  if (header.rfind("Basic ", 0) != 0) return std::nullopt;
  return base64Decode(std::string_view(header).substr(6));
}

// The result has two digits for each byte, so randomHex(4) is 8 characters long. It throws when
// the library has no random bytes to give.
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
    throw std::runtime_error("no random bytes");
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buffer) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Covers element text and double-quoted attributes; an apostrophe stays as it is.
std::string xmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Cuts a namespace prefix: "ns:commands" becomes "commands", and a name without a colon is
// unchanged.
std::string localName(const char* name) {
  std::string n(name);
  const auto colon = n.rfind(':');
  return colon == std::string::npos ? n : n.substr(colon + 1);
}

// A computer-status document of our namespace, parsed; nothing when the body is not one.
std::optional<pugi::xml_document> statusDocument(const std::string& body) {
  pugi::xml_document doc;
  if (!doc.load_string(body.c_str(), pugi::parse_default & ~pugi::parse_doctype))
    return std::nullopt;
  pugi::xml_node root = doc.document_element();
  if (localName(root.name()) != "computerStatus") return std::nullopt;
  bool ours = false;
  for (pugi::xml_attribute a : root.attributes()) {
    // Accepts both "xmlns" and "xmlns:prefix" declarations on the root. It is enough that one of
    // them names the namespace; which prefix the root itself uses is not compared.
    if (std::string(a.name()).rfind("xmlns", 0) == 0 && a.value() == computerStatusNamespace()) {
      ours = true;
    }
  }
  if (!ours) return std::nullopt;
  return doc;
}

// An empty text is blank too, since all_of holds for an empty range. The text of an absent element
// reads as "", so the caller's check covers missing fields as well.
bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// What the registration needs of a status document: the fields its sender must fill.
bool completeForRegistration(const pugi::xml_document& doc) {
  // The children are looked up by their plain names, so a prefixed child is not found and counts
  // as missing.
  pugi::xml_node root = doc.document_element();
  pugi::xml_node common = root.child("commonComputerStatus");
  pugi::xml_node mac = root.child("macPlatformDetails");
  if (!common || !mac) return false;
  for (const char* field : {"domainName", "computerName", "computerDescription", "operatingSystem",
                            "ipv4", "fqdn", "processorArchitecture"}) {
    if (blank(common.child(field).text().as_string())) return false;
  }
  for (const char* field : {"osMajorVersion", "osMinorVersion", "bugFixVersion"}) {
    if (blank(mac.child(field).text().as_string())) return false;
  }
  if (std::string(mac.child("osName").text().as_string()).empty()) return false;
  // One macAddress element is enough, and its text is not looked at.
  return common.child("macAddresses").child("macAddress") != pugi::xml_node();
}

nlohmann::json journalJSON(const std::vector<standins::http::JournalEntry>& journal) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : journal) {
    nlohmann::json headers = nlohmann::json::object();
    // When a header name occurs more than once, the later value replaces the earlier one in the
    // object.
    for (const auto& [name, value] : e.headers) headers[name] = value;
    out.push_back({{"method", e.method},
                   {"path", e.path},
                   {"headers", headers},
                   {"bodySize", e.bodySize},
                   {"status", e.status}});
  }
  return out;
}

}  // namespace

std::string computerStatusNamespace() {
  return "http://www." ORV_MAKER_DOMAIN "/xml/yot/computerstatus";
}

// Fills the state from the options and sets up the routes of both servers; nothing listens before
// start(). The main server gets TLS with the given identity and a journal file, the control server
// neither.
ManagementService::ManagementService(Options options) : options_(std::move(options)) {
  tokens_.insert(options_.registrationTokens.begin(), options_.registrationTokens.end());
  for (const auto& [customer, token] : options_.customerTokens) {
    customerTokens_[customer] = token;
    // A customer's token also joins the accepted registration tokens. Without this, /register
    // would refuse the very token that the deployment reply hands out.
    tokens_.insert(token);
  }
  // Generation 1 matters: an endpoint without an acknowledgement reads as 0, so the first policy
  // counts as new to it.
  for (const auto& [app, text] : options_.policies) policies_[app] = Policy{text, 1};
  standins::http::Server::Options serverOptions;
  serverOptions.port = options_.port;
  serverOptions.tls = true;
  serverOptions.identity = options_.identity;
  serverOptions.journalFile = options_.journalFile;
  server_ = std::make_unique<standins::http::Server>(serverOptions);
  standins::http::Server::Options controlOptions;
  controlOptions.port = options_.controlPort;
  control_ = std::make_unique<standins::http::Server>(controlOptions);
  installRoutes();
  installControlRoutes();
  installV2ControlRoutes();
}

// The handlers and stream providers hold a pointer to this object, so both servers are stopped
// before its members go.
ManagementService::~ManagementService() { stop(); }

void ManagementService::start() {
  server_->start();
  control_->start();
}

// Wakes the push providers before the servers are stopped, because a provider without keep-alive
// would otherwise sleep on with its connection open. The lock is released before the servers stop,
// since handlers and providers still running need it to finish.
void ManagementService::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    pushChanged_.notify_all();
  }
  if (control_) control_->stop();
  if (server_) server_->stop();
}

std::string ManagementService::baseURL() const { return server_->baseURL() + options_.basePath; }
std::string ManagementService::controlURL() const { return control_->baseURL(); }

// The answer to a request without valid endpoint credentials; the header tells the client to use
// Basic authentication.
void ManagementService::refuse(Response& response) const {
  response.status = 401;
  response.set_header("WWW-Authenticate", "Basic realm=\"register\"");
}

// Finds the endpoint whose id and password the request carries, or answers nullptr. The caller
// must hold the mutex, as the pointer leads into endpoints_. The text may be "id:password" or
// "id:password:more"; a third part is not looked at.
ManagementService::Endpoint* ManagementService::authenticated(const Request& request,
                                                              std::string* id) {
  auto credentials = basicCredentials(request);
  if (!credentials) return nullptr;
  const auto parts = split(*credentials, ':');
  if (parts.size() < 2 || parts.size() > 3) return nullptr;
  auto found = endpoints_.find(parts[0]);
  // An entry with an empty password was made by setFlags() or queueCommand() before its endpoint
  // registered. It holds waiting data but cannot log in.
  if (found == endpoints_.end() || found->second.forgotten || found->second.password.empty() ||
      found->second.password != parts[1]) {
    return nullptr;
  }
  if (id) *id = parts[0];
  return &found->second;
}

// Answers from the first scripted entry for this path that still has turns left, or returns false
// so that the normal handling goes on. The caller holds the mutex and has checked that the path
// starts with the base path, which is cut off here. Entries therefore name paths such as
// "/register".
bool ManagementService::playScript(const Request& request, Response& response) {
  const std::string path = request.path.substr(options_.basePath.size());
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if (it->path != path || it->times == 0) continue;
    // A positive count goes down with each use: times = 2 answers two requests, and the third
    // passes on to the next entry or the normal handling. A negative count does not run out.
    // Used-up entries stay in the list and are skipped.
    if (it->times > 0) --it->times;
    if (it->drop) {
      standins::http::dropConnection(request);
      response.status = 500;
      return true;
    }
    response.status = it->status;
    for (const auto& [name, value] : it->headers) response.set_header(name, value);
    response.set_content(it->body, "text/plain");
    return true;
  }
  return false;
}

// Builds the reply to a command fetch: first the queued elements as they were given, then an offer
// for each requested app whose policy the endpoint has not acknowledged. Nothing leaves the queue
// here, so a command is sent again on every fetch until a DELETE names its id. The caller holds
// the mutex.
std::string ManagementService::commandsDocument(const std::string& endpointId, Endpoint& endpoint,
                                                const std::vector<std::string>& appIds) {
  (void)endpointId;
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><commands>";
  for (const auto& [id, element] : endpoint.queued) doc += element;
  // The offers are rebuilt on each fetch, so only the ids of the latest document can be
  // acknowledged.
  endpoint.policyOffers.clear();
  // The route counts the fetch before calling this. With policyAfter = 3, the first two fetches
  // carry only queued commands and the third is the first with policies.
  if (endpoint.commandFetches >= options_.policyAfter) {
    for (const auto& [app, policy] : policies_) {
      if (std::find(appIds.begin(), appIds.end(), app) == appIds.end()) continue;
      // An app without an entry gets a zero here, which differs from the starting generation 1, so
      // the policy is offered. After an acknowledgement the numbers match until setPolicy() raises
      // the generation.
      if (endpoint.acknowledgedPolicy[app] == policy.generation) continue;
      const std::string commandId = "policy-" + app + "-" + std::to_string(policy.generation);
      endpoint.policyOffers[commandId] = app;
      // The body is XML carried as text within XML, so the app's name is escaped twice, here and
      // again with the whole body. "A&B" becomes "A&amp;B" in the body and "A&amp;amp;B" in the
      // document, and each parse by the client takes one layer off.
      const std::string body = "<policyAssignments><policyAssignment><appId>" + xmlEscape(app) +
                               "</appId><policyId>p" + std::to_string(policy.generation) +
                               "</policyId></policyAssignment></policyAssignments>";
      doc += "<command><id>" + commandId + "</id><seq>" + std::to_string(nextSeq_++) +
             "</seq><type>appsproxy-policy</type><appId>APPSPROXY</appId><body>" + xmlEscape(body) +
             "</body></command>";
    }
  }
  return doc + "</commands>";
}

// Adds one entry and writes the whole list anew as a JSON array. The text goes to a temporary file
// that is then renamed, so a reader finds either the former list or the new one, not half of it. A
// failure is silent and leaves the former file; the entry stays in issued_ and goes out with the
// next call. Callers check first that a file name is set and hold the mutex.
void ManagementService::recordIssued(const nlohmann::json& entry) {
  issued_.push_back(entry.dump());
  std::string text = "[";
  for (std::size_t i = 0; i < issued_.size(); ++i) text += (i ? "," : "") + issued_[i];
  text += "]";
  const std::string temporary = options_.issuedFile + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The mode given to open() applies only when the file is created, and the umask can narrow it.
  // fchmod sets 0600 also on a temporary file left from before, and does so before the passwords
  // and tokens are written.
  const bool written = ::fchmod(fd, 0600) == 0 &&
                       ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), options_.issuedFile.c_str()) != 0)
    ::unlink(temporary.c_str());
}

// One handler takes every path of the four methods and picks the answer itself, so the order of
// its checks is the service's behaviour: base path, scripted answers, the two calls that bring
// their own tokens, serveV2(), and only then the endpoint's password. A scripted answer thus needs
// no credentials.
void ManagementService::installRoutes() {
  const std::string base = options_.basePath;
  for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
    server_->route(method, ".*", [this, base](const Request& request, Response& response) {
      // Held for the whole request. Whatever is called from here must not lock the mutex again,
      // which rules out the public setters and getters that do.
      std::lock_guard lock(mutex_);
      if (request.path.rfind(base, 0) != 0) {
        response.status = 404;
        return;
      }
      if (playScript(request, response)) return;
      const std::string path = request.path.substr(base.size());
      std::smatch m;
      // Static, so each pattern is compiled once and not for every request. regex_match needs the
      // whole path to fit, and the matches in m point into path, which must therefore stay
      // unchanged while m is read.
      static const std::regex token("/authenticate/endpoint/([^/]+)/role/endpoint/");
      static const std::regex commands("/commands/applications/([^/]*)/endpoint/([^/]+)");
      static const std::regex policy("/policy/application/([^/]+)/([^/]+)");
      static const std::regex fragment("/policy/fragment/application/([^/]+)/([^/]+)");
      static const std::regex flags("/flags/endpoint/([^/]+)");
      static const std::regex ack("/commands/endpoint/([^/]+)/([^/]+)");
      static const std::regex statuses("/statuses/endpoint/([^/]+)");
      static const std::regex events("/events/endpoint/([^/]+)");
      static const std::regex push("/push/endpoint/([^/]+)");

      if (request.method == "POST" && path == "/register") {
        auto credentials = basicCredentials(request);
        const auto parts = credentials ? split(*credentials, ':') : std::vector<std::string>{};
        // The credentials are "id:password:token". A new endpoint leaves the first two empty:
        // "::T" splits into "", "" and "T". The token is checked before the body, so a wrong token
        // gives 403 even with a broken document.
        if (parts.size() != 3 || !tokens_.count(parts[2])) {
          response.status = 403;
          return;
        }
        auto doc = statusDocument(request.body);
        if (!doc || !completeForRegistration(*doc)) {
          response.status = 400;
          return;
        }
        std::string id = parts[0];
        if (id.empty()) {
          // The running number keeps ids apart within one run of the service; the random part adds
          // 8 digits.
          id = "ep-" + std::to_string(nextId_++) + "-" + randomHex(4);
        } else {
          // An endpoint that names its id must also know its present password. This holds for a
          // forgotten one too, as forget() keeps the entry and its password.
          auto known = endpoints_.find(id);
          if (known == endpoints_.end() || known->second.password != parts[1]) {
            response.status = 403;
            return;
          }
        }
        Endpoint& endpoint = endpoints_[id];
        // Each registration replaces the password, so the former one stops working. Queued
        // commands, flags and acknowledged policies stay, because the entry itself is kept.
        endpoint.password = randomHex(12);
        endpoint.forgotten = false;
        if (!options_.issuedFile.empty())
          recordIssued({{"endpoint_id", id}, {"endpoint_password", endpoint.password}});
        response.status = 200;
        response.set_content(standins::http::base64(id + ":" + endpoint.password), "text/plain");
        return;
      }
      if (request.method == "POST" && path == "/install/deployment-info/3") {
        const std::string header = request.get_header_value("Authorization");
        const std::string customer =
            header.rfind("Basic ", 0) == 0 ? base64Decode(std::string_view(header).substr(6)) : "";
        // Here the whole decoded text is the customer token; it is not split at colons.
        auto known = customerTokens_.find(customer);
        if (known == customerTokens_.end()) {
          response.status = 401;
          return;
        }
        // Only the kind of document matters here. The fields that /register insists on may still
        // be missing.
        if (!statusDocument(request.body)) {
          response.status = 400;
          return;
        }
        // A reply set through the control side takes effect only after the customer and the
        // document were accepted, and it stays in force for later requests.
        if (deploymentReply_) {
          response.status = deploymentReply_->first;
          response.set_content(deploymentReply_->second, "application/json");
          return;
        }
        // The reply is an array holding a single object, whose "products" is again an array of
        // one.
        nlohmann::json reply = nlohmann::json::array(
            {{{"dciFileName", deploymentFileName(customer)},
              {"registrationToken", known->second},
              {"products", nlohmann::json::array({{{"product", "ALC"},
                                                   {"supported", true},
                                                   {"reasons", nlohmann::json::array()}}})}}});
        response.status = 200;
        response.set_content(reply.dump(), "application/json");
        return;
      }

      // Asked before the endpoint's password is checked; true means that the response is already
      // filled in.
      if (serveV2(request, path, response)) return;
      std::string id;
      Endpoint* endpoint = authenticated(request, &id);
      if (!endpoint) {
        refuse(response);
        return;
      }
      if (request.method == "POST" && std::regex_match(path, m, token)) {
        // The endpoint in the path must be the one that logged in. A mismatch gives 403 here,
        // whereas the branches below test it in their conditions and so end in the final 404.
        if (m[1] != id) {
          response.status = 403;
          return;
        }
        nlohmann::json reply = {{"access_token", "jwt-" + randomHex(16)},
                                {"device_id", "device-" + id},
                                {"tenant_id", options_.tenantId},
                                {"expires_in", options_.tokenLifetime}};
        if (!options_.issuedFile.empty()) {
          recordIssued({{"access_token", reply["access_token"]},
                        {"tenant_id", reply["tenant_id"]},
                        {"device_id", reply["device_id"]}});
        }
        recordV2Token(reply);
        response.status = 200;
        response.set_content(reply.dump(), "application/json");
      } else if (request.method == "GET" && std::regex_match(path, m, commands) && m[2] == id) {
        ++endpoint->commandFetches;
        response.status = 200;
        response.set_content(commandsDocument(id, *endpoint, split(m[1], ';')), "application/xml");
      } else if (request.method == "GET" && std::regex_match(path, m, fragment)) {
        auto found = fragments_.find({m[1], m[2]});
        if (found == fragments_.end()) {
          response.status = 404;
          return;
        }
        response.status = 200;
        response.set_content(found->second, "application/xml");
      } else if (request.method == "GET" && std::regex_match(path, m, policy)) {
        auto found = policies_.find(m[1]);
        // Only the present generation is served. Once setPolicy() has moved it from 1 to 2, "p1"
        // gives 404 and the client needs the "p2" of a new offer.
        if (found == policies_.end() || m[2] != "p" + std::to_string(found->second.generation)) {
          response.status = 404;
          return;
        }
        response.status = 200;
        response.set_content(found->second.text, "application/xml");
      } else if (request.method == "GET" && std::regex_match(path, m, flags) && m[1] == id) {
        response.status = 200;
        response.set_content(endpoint->flags, "application/json");
      } else if (request.method == "PUT" && std::regex_match(path, m, statuses) && m[1] == id) {
        // A refused document changes nothing; the reply covers the batch as a whole.
        response.status = acceptStatuses(id, request.body) ? 200 : 400;
      } else if (request.method == "POST" && std::regex_match(path, m, events) && m[1] == id) {
        response.status = acceptEvents(id, request.body) ? 200 : 400;
      } else if (request.method == "GET" && std::regex_match(path, m, push) && m[1] == id) {
        openPushStream(id, request, response);
      } else if (request.method == "DELETE" && std::regex_match(path, m, ack) && m[1] == id) {
        // A DELETE acknowledges a command, either a queued one or a policy offer from the latest
        // fetch. Its id is then gone, so the same DELETE sent again gets 404.
        const std::string commandId = m[2];
        if (endpoint->queued.erase(commandId)) {
          response.status = 200;
        } else if (auto offer = endpoint->policyOffers.find(commandId);
                   offer != endpoint->policyOffers.end()) {
          endpoint->acknowledgedPolicy[offer->second] = policies_[offer->second].generation;
          endpoint->policyOffers.erase(offer);
          response.status = 200;
        } else {
          response.status = 404;
        }
      } else {
        response.status = 404;
      }
    });
  }
}

// The control server's handlers do not lock by themselves: they go through the public methods,
// each of which guards its own access. A change is answered with 204, and input that a handler can
// check and finds wrong with 400.
void ManagementService::installControlRoutes() {
  control_->route("PUT", "/policy/([^/]+)", [this](const Request& request, Response& response) {
    setPolicy(request.path.substr(std::string("/policy/").size()), request.body);
    response.status = 204;
  });
  control_->route(
      "PUT", "/fragment/([^/]+)/([^/]+)", [this](const Request& request, Response& response) {
        // The route's pattern demands two non-empty segments, so both at() calls find their part.
        const auto parts = split(request.path.substr(std::string("/fragment/").size()), '/');
        setFragment(parts.at(0), parts.at(1), request.body);
        response.status = 204;
      });
  control_->route("PUT", "/flags/([^/]+)", [this](const Request& request, Response& response) {
    // The text is checked but stored as received, since endpoints get it back unchanged as their
    // flags reply.
    if (!nlohmann::json::accept(request.body)) {
      response.status = 400;
      return;
    }
    setFlags(request.path.substr(std::string("/flags/").size()), request.body);
    response.status = 204;
  });
  control_->route("POST", "/commands/([^/]+)", [this](const Request& request, Response& response) {
    response.status =
        queueCommand(request.path.substr(std::string("/commands/").size()), request.body) ? 204
                                                                                          : 400;
  });
  control_->route("POST", "/forget/([^/]+)", [this](const Request& request, Response& response) {
    forget(request.path.substr(std::string("/forget/").size()));
    response.status = 204;
  });
  control_->route("POST", "/script", [this](const Request& request, Response& response) {
    // With these arguments the parser does not throw; broken JSON gives a discarded value, which
    // is_object() turns down.
    const auto json = nlohmann::json::parse(request.body, nullptr, false);
    if (!json.is_object() || !json.contains("path")) {
      response.status = 400;
      return;
    }
    ScriptedAnswer answer;
    answer.path = json.value("path", "");
    // An entry that names only its path answers one request with an empty 500.
    answer.times = json.value("times", 1);
    answer.status = json.value("status", 500);
    answer.body = json.value("body", "");
    answer.drop = json.value("drop", false);
    if (json.contains("headers") && json["headers"].is_object()) {
      for (const auto& [name, value] : json["headers"].items()) {
        // A header value that is not a string is written as its JSON text, so 5 becomes "5".
        answer.headers.emplace_back(name,
                                    value.is_string() ? value.get<std::string>() : value.dump());
      }
    }
    script(std::move(answer));
    response.status = 204;
  });
  control_->route("POST", "/deployment", [this](const Request& request, Response& response) {
    const auto json = nlohmann::json::parse(request.body, nullptr, false);
    if (!json.is_object()) {
      response.status = 400;
      return;
    }
    setDeploymentReply(json.value("status", 200), json.value("body", ""));
    response.status = 204;
  });
  control_->route("GET", "/journal", [this](const Request&, Response& response) {
    response.set_content(journalJSON(journal()).dump(), "application/json");
  });
  control_->route("GET", "/endpoints", [this](const Request&, Response& response) {
    response.set_content(nlohmann::json(endpointIds()).dump(), "application/json");
  });
  // Frames the body as an event and keeps it for later when no stream is open, unlike /push-raw
  // below.
  control_->route("POST", "/push/([^/]+)", [this](const Request& request, Response& response) {
    queuePushCommand(request.path.substr(std::string("/push/").size()), request.body);
    response.status = 204;
  });
  control_->route("POST", "/push-raw/([^/]+)", [this](const Request& request, Response& response) {
    sendPushRaw(request.path.substr(std::string("/push-raw/").size()), request.body);
    response.status = 204;
  });
  control_->route("POST", "/push-close", [this](const Request&, Response& response) {
    closePushStreams();
    response.status = 204;
  });
  control_->route("GET", "/push-streams", [this](const Request&, Response& response) {
    response.set_content(std::to_string(openPushStreams()), "text/plain");
  });
  control_->route("GET", "/statuses", [this](const Request&, Response& response) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [app, s] : statuses()) {
      out[app] = {{"endpoint", s.endpointId},
                  {"appId", s.appId},
                  {"creationTime", s.creationTime},
                  {"ttl", s.ttl},
                  {"body", s.body}};
    }
    response.set_content(out.dump(), "application/json");
  });
  control_->route("GET", "/events", [this](const Request&, Response& response) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : events()) {
      out.push_back({{"endpoint", e.endpointId},
                     {"batch", e.batch},
                     {"seq", e.seq},
                     {"appId", e.appId},
                     {"creationTime", e.creationTime},
                     {"ttl", e.ttl},
                     {"body", e.body},
                     {"id", e.id}});
    }
    response.set_content(out.dump(), "application/json");
  });
}

// The generation rises even when the text is the same, so every endpoint that asks for the app is
// offered the policy again. Going from 1 to 2 changes both the command id and the policy id, and
// "p1" is no longer served.
void ManagementService::setPolicy(const std::string& appId, const std::string& text) {
  std::lock_guard lock(mutex_);
  Policy& policy = policies_[appId];
  policy.text = text;
  ++policy.generation;
}

// Replaces a fragment of the same ids. Fragments have no generation, so a change alone makes no
// new offer; a client sees it when it next fetches the fragment.
void ManagementService::setFragment(const std::string& appId, const std::string& fragmentId,
                                    const std::string& text) {
  std::lock_guard lock(mutex_);
  fragments_[{appId, fragmentId}] = text;
}

// An unknown id gets an entry of its own, without a password. It cannot log in and is not listed
// by endpointIds() until an endpoint registers under it.
void ManagementService::setFlags(const std::string& endpointId, const std::string& json) {
  std::lock_guard lock(mutex_);
  endpoints_[endpointId].flags = json;
}

// The element is parsed only to check it and to read the id that the later DELETE will name; what
// is stored and sent is the given text. False means that it is not XML or has no id. A second
// command with the same id replaces the first, and the endpoint need not have registered yet.
bool ManagementService::queueCommand(const std::string& endpointId,
                                     const std::string& commandElement) {
  pugi::xml_document doc;
  if (!doc.load_string(commandElement.c_str())) return false;
  const std::string id = doc.document_element().child("id").text().as_string();
  if (id.empty()) return false;
  std::lock_guard lock(mutex_);
  endpoints_[endpointId].queued[id] = commandElement;
  return true;
}

// Only marks the entry, so the endpoint's next request gets 401 while its data stays for a new
// registration, which clears the mark. A push stream that is already open goes on. An unknown id
// is ignored.
void ManagementService::forget(const std::string& endpointId) {
  std::lock_guard lock(mutex_);
  auto found = endpoints_.find(endpointId);
  if (found != endpoints_.end()) found->second.forgotten = true;
}

// Entries for one path are used in the order they were added.
void ManagementService::script(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(answer));
}

void ManagementService::setDeploymentReply(int status, std::string body) {
  std::lock_guard lock(mutex_);
  deploymentReply_ = std::make_pair(status, std::move(body));
}

// Holds the main server's requests only, not those of the control side. The list belongs to that
// server, so this object's mutex is not taken.
std::vector<standins::http::JournalEntry> ManagementService::journal() const {
  return server_->journal();
}

std::vector<std::string> ManagementService::endpointIds() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, endpoint] : endpoints_) {
    // Leaves out forgotten endpoints and entries that only hold flags or commands for an endpoint
    // yet to register.
    if (!endpoint.forgotten && !endpoint.password.empty()) ids.push_back(id);
  }
  return ids;
}

namespace {

// The document's root, when it is `name` in the namespace `ns`.
pugi::xml_node rootIn(const pugi::xml_document& doc, const char* name, const std::string& ns) {
  // Failure is an empty node, which tests as false. As in statusDocument(), any namespace
  // declaration on the root may be the matching one.
  pugi::xml_node root = doc.document_element();
  if (localName(root.name()) != name) return {};
  for (pugi::xml_attribute a : root.attributes()) {
    if (std::string(a.name()).rfind("xmlns", 0) == 0 && a.value() == ns) return root;
  }
  return {};
}

}  // namespace

// Checks the whole document before storing anything, so one malformed status refuses the batch and
// leaves statuses_ as it was. A document without statuses is refused too. The request handler
// calls this with the mutex held.
bool ManagementService::acceptStatuses(const std::string& endpointId, const std::string& body) {
  pugi::xml_document doc;
  if (!doc.load_string(body.c_str(), pugi::parse_default & ~pugi::parse_doctype)) return false;
  pugi::xml_node root = rootIn(doc, "statuses", OVNYotStatusesNamespace());
  if (!root) return false;
  std::vector<ReceivedStatus> received;
  for (pugi::xml_node status : root.children()) {
    if (std::string(status.name()) != "status" || !status.child("appId") || !status.child("body")) {
      return false;
    }
    received.push_back({endpointId, status.child("appId").text().as_string(),
                        status.child("creationTime").text().as_string(),
                        status.child("ttl").text().as_string(),
                        status.child("body").text().as_string()});
  }
  if (received.empty()) return false;
  // Kept by app id alone: a later status replaces the earlier one, even when it comes from another
  // endpoint. The key is looked up before the value is moved, as std::move by itself changes
  // nothing.
  for (auto& r : received) statuses_[r.appId] = std::move(r);
  return true;
}

// Works like acceptStatuses(), all or nothing and under the caller's lock, but adds to a list:
// events sent twice appear twice, in the order of arrival. The sequence number is required, while
// id, ttl and creationTime may be absent and then read as "".
bool ManagementService::acceptEvents(const std::string& endpointId, const std::string& body) {
  pugi::xml_document doc;
  if (!doc.load_string(body.c_str(), pugi::parse_default & ~pugi::parse_doctype)) return false;
  pugi::xml_node root = rootIn(doc, "events", OVNYotEventsNamespace());
  if (!root) return false;
  std::vector<ReceivedEvent> received;
  for (pugi::xml_node event : root.children()) {
    if (std::string(event.name()) != "event" || !event.child("appId") || !event.child("body") ||
        !event.child("seq")) {
      return false;
    }
    ReceivedEvent e;
    e.endpointId = endpointId;
    e.batch = nextBatch_;
    e.seq = event.child("seq").text().as_string();
    e.appId = event.child("appId").text().as_string();
    e.creationTime = event.child("creationTime").text().as_string();
    e.ttl = event.child("ttl").text().as_string();
    e.body = event.child("body").text().as_string();
    e.id = event.child("id").text().as_string();
    received.push_back(std::move(e));
  }
  if (received.empty()) return false;
  // The number moves on only for an accepted batch, so a refused document leaves no gap and all
  // events of one request share a number.
  ++nextBatch_;
  events_.insert(events_.end(), received.begin(), received.end());
  return true;
}

// Makes one server-sent event. Line breaks are taken out because a line break would end the data
// field early, and the blank line at the end is what completes the event. With the next id at 7, a
// document of two lines becomes an "id: 7" line, one "data: " line and an empty line. The caller
// holds the mutex, which guards the running id.
std::string ManagementService::pushEvent(const std::string& commandsDocument) {
  std::string line;
  for (char c : commandsDocument) {
    if (c != '\n' && c != '\r') line += c;
  }
  return "id: " + std::to_string(nextPushId_++) + "\ndata: " + line + "\n\n";
}

void ManagementService::openPushStream(const std::string& endpointId, const Request& request,
                                       Response& response) {
  // Called under the lock. The HTTP library would compress a text stream, and a compressor
  // holds small writes back: the stream goes out as it is written, whatever the client accepts.
  const_cast<Request&>(request).headers.erase("Accept-Encoding");
  auto stream = std::make_shared<PushStream>();
  stream->endpointId = endpointId;
  // Events queued while the endpoint had no open stream go out first, in their order, and are then
  // removed so that a later stream does not repeat them.
  for (const auto& event : pendingPush_[endpointId]) stream->out += event;
  pendingPush_.erase(endpointId);
  streams_.push_back(stream);
  pushChanged_.notify_all();
  response.status = 200;
  response.set_header("Cache-Control", "no-cache");
  const auto keepAlive = std::chrono::milliseconds(options_.pushKeepAliveMs);
  response.set_chunked_content_provider(
      "text/event-stream",
      [this, stream, keepAlive](std::size_t, httplib::DataSink& sink) {
        // The provider runs after the handler has returned and given up its lock, so it takes the
        // mutex itself. The stream is captured as a shared pointer and stays alive while the
        // provider needs it.
        std::unique_lock lock(mutex_);
        auto ready = [&] { return stopping_ || stream->closed || !stream->out.empty(); };
        if (keepAlive.count() > 0) {
          // When nothing happened within the interval, a line with only a colon is sent, which
          // event-stream clients ignore as a comment. An interval of 0 turns this off, and the
          // provider then waits without a limit.
          if (!pushChanged_.wait_for(lock, keepAlive, ready)) stream->out = ":\n\n";
        } else {
          pushChanged_.wait(lock, ready);
        }
        // False breaks the response off when the service stops, whereas done() below ends it
        // properly.
        if (stopping_) return false;
        // Text still waiting on a closed stream is sent first; the next call then finds it empty
        // and ends the stream.
        if (stream->closed && stream->out.empty()) {
          sink.done();
          return true;
        }
        const std::string out = std::move(stream->out);
        // A string that was moved from may hold anything, so it is emptied explicitly; otherwise
        // the next wait could find text and send it again.
        stream->out.clear();
        // The write can block on a slow client, and holding the mutex meanwhile would stop every
        // other request.
        lock.unlock();
        return sink.write(out.data(), out.size());
      },
      [this, stream](bool) {
        std::lock_guard lock(mutex_);
        streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
        pushChanged_.notify_all();
      });
}

void ManagementService::queuePushCommand(const std::string& endpointId,
                                         const std::string& commandsDocument) {
  std::lock_guard lock(mutex_);
  // Framed once, so all open streams of the endpoint get the same event with the same id. Only
  // when none took it is it kept for the next stream.
  const std::string event = pushEvent(commandsDocument);
  bool delivered = false;
  for (auto& stream : streams_) {
    if (stream->endpointId == endpointId && !stream->closed) {
      stream->out += event;
      delivered = true;
    }
  }
  if (!delivered) pendingPush_[endpointId].push_back(event);
  pushChanged_.notify_all();
}

// Passes the bytes on without framing or an id, so a test can send broken or partial events. With
// no open stream for the endpoint they are dropped, not kept.
void ManagementService::sendPushRaw(const std::string& endpointId, const std::string& bytes) {
  std::lock_guard lock(mutex_);
  for (auto& stream : streams_) {
    if (stream->endpointId == endpointId && !stream->closed) stream->out += bytes;
  }
  pushChanged_.notify_all();
}

// Only marks the streams; each provider wakes, sends what is left and ends its own response. A
// closed stream takes no further events, so commands queued from now on wait for a new connection.
void ManagementService::closePushStreams() {
  std::lock_guard lock(mutex_);
  for (auto& stream : streams_) stream->closed = true;
  pushChanged_.notify_all();
}

std::size_t ManagementService::openPushStreams() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // A closed stream can remain in the list until its response is over, so it is not counted.
  for (const auto& stream : streams_) n += stream->closed ? 0 : 1;
  return n;
}

// Returns true as soon as at least `count` streams are open, or false when the time is up.
// openPushStream() notifies after adding its stream, which wakes this wait.
bool ManagementService::waitForPushStreams(std::size_t count,
                                           std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return pushChanged_.wait_for(lock, bound, [&] {
    std::size_t n = 0;
    for (const auto& stream : streams_) n += stream->closed ? 0 : 1;
    return n >= count;
  });
}

// Returns a copy made under the lock, so the caller can go through it while requests keep coming
// in; events() does the same.
std::map<std::string, ReceivedStatus> ManagementService::statuses() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}

std::vector<ReceivedEvent> ManagementService::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace standins::management
