/*
 * A call on the proxy becomes a selector plus arguments for the peer, whose table maps the same
 * selector back to a method of the exported object; the answer returns through the reply block.
 * The selectors are spelled out both in the proxy and in the table, so the two must change
 * together. One service object may serve several connections at once, which is why its state sits
 * behind a mutex or in atomics. The delegate exports that object and keeps the accepted
 * connections, so that a test can end them from the server's side.
 */
#pragma once

// The protocol that the layer's tests speak, with its proxy and a plain implementation.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/XPC.h"

namespace platform::xpc::testing {

using platform::foundation::Data;
using platform::foundation::Value;

class XPCTestProtocol {
 public:
  static constexpr const char* kProtocolName = "XPCTestProtocol";
  // Defined below the proxy, because registering XPCTestProxy needs the complete class, which
  // itself derives from this one.
  static void describeOperations(ProtocolTable<XPCTestProtocol>& t);

  virtual ~XPCTestProtocol() = default;
  virtual void echo(std::string text, Reply<std::optional<std::string>> reply) = 0;
  virtual void combine(Value value, std::optional<Data> data, std::int64_t number,
                       Reply<Value, std::int64_t> reply) = 0;
  virtual void keepEndpoint(std::shared_ptr<XPCListenerEndpoint> endpoint, Reply<> reply) = 0;
  virtual void fetchEndpoint(Reply<std::shared_ptr<XPCListenerEndpoint>> reply) = 0;
  // Keeps the reply block without answering.
  virtual void hold(Reply<> reply) = 0;
  // Lets the reply block go without answering.
  virtual void drop(Reply<> reply) = 0;
  // Answers twice.
  virtual void twice(Reply<std::string> reply) = 0;
  // With no reply block the caller can't tell when this ran; tests send an echo afterwards on the
  // same connection and wait for that.
  virtual void oneWay(std::string text) = 0;
};

// Arguments go to invoke in the order of the selector's colons, the reply block last:
// "combine:data:number:withReply:" has four colons for three values and the block.
class XPCTestProxy : public XPCTestProtocol, public RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void echo(std::string text, Reply<std::optional<std::string>> r) override {
    invoke("echo:withReply:", text, std::move(r));
  }
  void combine(Value value, std::optional<Data> data, std::int64_t number,
               Reply<Value, std::int64_t> r) override {
    invoke("combine:data:number:withReply:", value, data, number, std::move(r));
  }
  void keepEndpoint(std::shared_ptr<XPCListenerEndpoint> endpoint, Reply<> r) override {
    invoke("keepEndpoint:withReply:", endpoint, std::move(r));
  }
  void fetchEndpoint(Reply<std::shared_ptr<XPCListenerEndpoint>> r) override {
    invoke("fetchEndpointWithReply:", std::move(r));
  }
  void hold(Reply<> r) override { invoke("holdWithReply:", std::move(r)); }
  void drop(Reply<> r) override { invoke("dropWithReply:", std::move(r)); }
  void twice(Reply<std::string> r) override { invoke("twiceWithReply:", std::move(r)); }
  void oneWay(std::string text) override { invoke("oneWay:", text); }
};

inline void XPCTestProtocol::describeOperations(ProtocolTable<XPCTestProtocol>& t) {
  t.add("echo:withReply:", &XPCTestProtocol::echo)
      .add("combine:data:number:withReply:", &XPCTestProtocol::combine)
      .add("keepEndpoint:withReply:", &XPCTestProtocol::keepEndpoint)
      .add("fetchEndpointWithReply:", &XPCTestProtocol::fetchEndpoint)
      .add("holdWithReply:", &XPCTestProtocol::hold)
      .add("dropWithReply:", &XPCTestProtocol::drop)
      .add("twiceWithReply:", &XPCTestProtocol::twice)
      .add("oneWay:", &XPCTestProtocol::oneWay)
      .proxy<XPCTestProxy>();
}

// Echoes "echo: <text>", keeps one endpoint, holds reply blocks.
class TestService : public XPCTestProtocol {
 public:
  void echo(std::string text, Reply<std::optional<std::string>> reply) override {
    reply("echo: " + text);
  }
  void combine(Value value, std::optional<Data> data, std::int64_t number,
               Reply<Value, std::int64_t> reply) override {
    // Absent data becomes a string, so the array has two elements either way: value v, no data and
    // 41 answer [v, "no data"] and 42.
    Value::Array out{value, data ? Value(*data) : Value("no data")};
    reply(Value(out), number + 1);
  }
  void keepEndpoint(std::shared_ptr<XPCListenerEndpoint> endpoint, Reply<> reply) override {
    std::lock_guard lock(m_);
    // Stored before the reply, so a caller that waits for the answer can fetch the endpoint at
    // once. A later call replaces it.
    endpoint_ = std::move(endpoint);
    reply();
  }
  void fetchEndpoint(Reply<std::shared_ptr<XPCListenerEndpoint>> reply) override {
    std::shared_ptr<XPCListenerEndpoint> e;
    {
      // Copied under the lock and sent after it is released; null when no endpoint has been kept.
      std::lock_guard lock(m_);
      e = endpoint_;
    }
    reply(e);
  }
  void hold(Reply<> reply) override {
    std::lock_guard lock(m_);
    // The call stays pending at the caller until releaseHeld() destroys the block or the
    // connection ends.
    held_.push_back(std::move(reply));
  }
  void drop(Reply<>) override {}
  void twice(Reply<std::string> reply) override {
    reply("first");
    reply("second");
  }
  void oneWay(std::string text) override {
    // Calls of one connection run one at a time: one that starts while another runs is noted.
    if (running_.fetch_add(1) != 0) overlapped_ = true;
    {
      std::lock_guard lock(m_);
      oneWay_.push_back(std::move(text));
    }
    // Gives other threads a chance to enter while this call still counts as running: a second one
    // would get 1 from fetch_add and set overlapped_, which stays set.
    std::this_thread::yield();
    running_.fetch_sub(1);
  }
  bool oneWayCallsOverlapped() const { return overlapped_; }
  std::vector<std::string> oneWayTexts() {
    std::lock_guard lock(m_);
    return oneWay_;
  }
  std::size_t heldCount() {
    std::lock_guard lock(m_);
    return held_.size();
  }
  // Blocks destroyed unanswered reach their callers as errors while the connection lives; after it
  // ended nothing is sent.
  void releaseHeld() {
    std::lock_guard lock(m_);
    held_.clear();
  }

 private:
  std::mutex m_;
  std::shared_ptr<XPCListenerEndpoint> endpoint_;
  std::vector<Reply<>> held_;
  std::vector<std::string> oneWay_;
  std::atomic<int> running_{0};
  std::atomic<bool> overlapped_{false};
};

// Accepts every connection and exports one object to it.
class ExportingDelegate : public XPCListenerDelegate {
 public:
  explicit ExportingDelegate(std::shared_ptr<XPCTestProtocol> object)
      : object_(std::move(object)) {}
  bool shouldAcceptNewConnection(const std::shared_ptr<XPCListener>&,
                                 const std::shared_ptr<XPCConnection>& c) override {
    // Interface and object are set before resume(), since calls may arrive from then on.
    c->setExportedInterface(XPCInterface::interfaceWithProtocol<XPCTestProtocol>());
    c->setExportedObject(object_);
    {
      std::lock_guard lock(m_);
      // Recorded before resume(), so a client that has had an answer finds its connection in
      // accepted(). Entries stay after invalidation.
      accepted_.push_back(c);
    }
    c->resume();
    return true;
  }
  std::vector<std::shared_ptr<XPCConnection>> accepted() {
    std::lock_guard lock(m_);
    return accepted_;
  }
  void invalidateAll() {
    // Walks a copy, so m_ is not held while connections are invalidated.
    for (auto& c : accepted()) c->invalidate();
  }

 private:
  std::shared_ptr<XPCTestProtocol> object_;
  std::mutex m_;
  std::vector<std::shared_ptr<XPCConnection>> accepted_;
};

}  // namespace platform::xpc::testing
