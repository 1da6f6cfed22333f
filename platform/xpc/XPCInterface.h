#pragma once

// Protocols over XPC. A protocol is an abstract class with a small table of its operations; the
// table tells the layer each operation's selector, how its arguments and reply are coded, and
// lets it make proxies. Per protocol:
//
//   class OVNServiceStatusProtocol {
//    public:
//     static constexpr const char* kProtocolName = "OVNServiceStatusProtocol";
//     static void describeOperations(platform::xpc::ProtocolTable<OVNServiceStatusProtocol>& t);
//     virtual ~OVNServiceStatusProtocol() = default;
//     virtual void statusWithReply(platform::xpc::Reply<std::optional<std::string>> reply) = 0;
//   };
//
//   // The proxy: one line per operation.
//   class OVNServiceStatusProxy : public OVNServiceStatusProtocol, public
//   platform::xpc::RemoteProxy {
//    public:
//     using RemoteProxy::RemoteProxy;
//     void statusWithReply(Reply<std::optional<std::string>> r) override {
//       invoke("statusWithReply:", std::move(r));
//     }
//   };
//
//   void OVNServiceStatusProtocol::describeOperations(ProtocolTable<OVNServiceStatusProtocol>& t) {
//     t.add("statusWithReply:", &OVNServiceStatusProtocol::statusWithReply);
//     t.proxy<OVNServiceStatusProxy>();
//   }
//
// An operation returns void; its arguments are values of the types that ArgumentCodec knows
// (texts, data, property-list values, booleans, numbers, objects of the system's classes such as
// XPCListenerEndpoint) and its last argument may be a reply block Reply<R...>, whose arguments
// are coded the same way. std::optional and std::shared_ptr arguments may be nil; others may not.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

namespace platform::xpc {

class XPCConnection;
class XPCInterface;
class RemoteProxy;

template <class... R>
using Reply = std::function<void(R...)>;
using ErrorHandler = std::function<void(const platform::foundation::Error&)>;

// The archive key of argument i of a call or a reply.
std::string argumentKey(std::size_t index);

// How one argument type is coded. decode answers nullopt when the value is missing where it may
// not be, or of another type or class; `classes` (may be null) replaces the default classes
// allowed for values and objects.
template <class T, class = void>
struct ArgumentCodec;

template <>
struct ArgumentCodec<std::string> {
  static void encode(platform::foundation::Coder& c, const std::string& v, std::string_view key) {
    c.encodeObject(platform::foundation::Value(v), key);
  }
  static std::optional<std::string> decode(platform::foundation::Decoder& d, std::string_view key,
                                           const platform::foundation::AllowedClasses*) {
    if (!d.containsValueForKey(key)) return std::nullopt;
    auto s = d.decodeString(key);
    return d.failed() ? std::nullopt : s;
  }
};

template <>
struct ArgumentCodec<platform::foundation::Data> {
  static void encode(platform::foundation::Coder& c, const platform::foundation::Data& v,
                     std::string_view key) {
    c.encodeObject(platform::foundation::Value(v), key);
  }
  static std::optional<platform::foundation::Data> decode(
      platform::foundation::Decoder& d, std::string_view key,
      const platform::foundation::AllowedClasses*) {
    if (!d.containsValueForKey(key)) return std::nullopt;
    auto v = d.decodeData(key);
    return d.failed() ? std::nullopt : v;
  }
};

template <>
struct ArgumentCodec<platform::foundation::Value> {
  static void encode(platform::foundation::Coder& c, const platform::foundation::Value& v,
                     std::string_view key) {
    c.encodeObject(v, key);
  }
  static std::optional<platform::foundation::Value> decode(
      platform::foundation::Decoder& d, std::string_view key,
      const platform::foundation::AllowedClasses* classes) {
    if (!d.containsValueForKey(key)) return std::nullopt;
    auto v = d.decodeObjectOfClasses(
        classes ? *classes : platform::foundation::AllowedClasses::propertyListClasses(), key);
    return d.failed() ? std::nullopt : v;
  }
};

template <>
struct ArgumentCodec<bool> {
  static void encode(platform::foundation::Coder& c, bool v, std::string_view key) {
    c.encodeBool(v, key);
  }
  static std::optional<bool> decode(platform::foundation::Decoder& d, std::string_view key,
                                    const platform::foundation::AllowedClasses*) {
    if (!d.containsValueForKey(key)) return std::nullopt;
    bool v = d.decodeBoolForKey(key);
    return d.failed() ? std::nullopt : std::optional<bool>(v);
  }
};

template <class T>
struct ArgumentCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void encode(platform::foundation::Coder& c, T v, std::string_view key) {
    c.encodeObject(platform::foundation::Value(v), key);
  }
  static std::optional<T> decode(platform::foundation::Decoder& d, std::string_view key,
                                 const platform::foundation::AllowedClasses*) {
    if (!d.containsValueForKey(key)) return std::nullopt;
    auto v = d.decodeObjectOfClasses({platform::foundation::NSNumberClass}, key);
    if (d.failed() || !v || !v->isInteger()) return std::nullopt;
    if constexpr (std::is_signed_v<T>) {
      auto i = v->asInt64();
      if (!i || *i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          *i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return std::nullopt;
      return static_cast<T>(*i);
    } else {
      auto u = v->asUInt64();
      if (!u || *u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
      return static_cast<T>(*u);
    }
  }
};

template <>
struct ArgumentCodec<double> {
  static void encode(platform::foundation::Coder& c, double v, std::string_view key) {
    c.encodeDouble(v, key);
  }
  static std::optional<double> decode(platform::foundation::Decoder& d, std::string_view key,
                                      const platform::foundation::AllowedClasses*) {
    if (!d.containsValueForKey(key)) return std::nullopt;
    double v = d.decodeDoubleForKey(key);
    return d.failed() ? std::nullopt : std::optional<double>(v);
  }
};

// Nil-able values: absence decodes as nil.
template <class T>
struct ArgumentCodec<std::optional<T>> {
  static void encode(platform::foundation::Coder& c, const std::optional<T>& v,
                     std::string_view key) {
    if (v) ArgumentCodec<T>::encode(c, *v, key);
  }
  static std::optional<std::optional<T>> decode(
      platform::foundation::Decoder& d, std::string_view key,
      const platform::foundation::AllowedClasses* classes) {
    if (!d.containsValueForKey(key)) return std::optional<T>();
    auto v = ArgumentCodec<T>::decode(d, key, classes);
    if (!v) return std::nullopt;
    return std::optional<T>(std::move(*v));
  }
};

// Objects of the system's classes; nullptr is nil. By default the class T and its subclasses
// are allowed.
template <class T>
struct ArgumentCodec<std::shared_ptr<T>,
                     std::enable_if_t<std::is_base_of_v<platform::foundation::Object, T>>> {
  static void encode(platform::foundation::Coder& c, const std::shared_ptr<T>& v,
                     std::string_view key) {
    c.encodeObject(platform::foundation::ObjectPtr(v), key);
  }
  static std::optional<std::shared_ptr<T>> decode(
      platform::foundation::Decoder& d, std::string_view key,
      const platform::foundation::AllowedClasses* classes) {
    if (!d.containsValueForKey(key)) return std::shared_ptr<T>();
    platform::foundation::AllowedClasses allowed;
    if (classes) {
      allowed = *classes;
    } else {
      allowed.template add<T>(true);
    }
    auto v = d.decodeObjectOfClasses(allowed, key);
    if (d.failed() || !v) return std::nullopt;
    auto object = v->template asObject<T>();
    if (!object) return std::nullopt;
    return object;
  }
};

namespace detail {
template <class T>
struct IsReply : std::false_type {};
template <class... R>
struct IsReply<std::function<void(R...)>> : std::true_type {};

template <class... A>
constexpr bool lastIsReply() {
  if constexpr (sizeof...(A) == 0) {
    return false;
  } else {
    return IsReply<
        std::remove_cvref_t<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>>>::value;
  }
}
}  // namespace detail

// The callee's side of one call that wants a reply: the reply is sent once; dropping every copy
// of the reply block without calling it answers the caller with an error, so that no caller waits
// forever.
class ReplyContext {
 public:
  ReplyContext(std::weak_ptr<XPCConnection> connection, std::uint64_t id, std::string selector);
  ~ReplyContext();
  ReplyContext(const ReplyContext&) = delete;
  ReplyContext& operator=(const ReplyContext&) = delete;

  void send(platform::foundation::Coder& coder);

 private:
  std::weak_ptr<XPCConnection> connection_;
  std::uint64_t id_;
  std::string selector_;
  bool sent_ = false;
  std::mutex m_;
};

// A decoded reply handed to the caller's reply block: answers false when the arguments do not
// decode (the call then fails with NSXPCConnectionReplyInvalid).
using ReplyDecoder =
    std::function<bool(platform::foundation::Decoder&, const XPCInterface* remoteInterface)>;

namespace detail {
template <class F>
struct ReplyTraits;
template <class... R>
struct ReplyTraits<std::function<void(R...)>> {
  static std::function<void(R...)> make(std::shared_ptr<ReplyContext> context) {
    return [context](R... r) {
      platform::foundation::Coder coder;
      std::size_t i = 0;
      (ArgumentCodec<std::remove_cvref_t<R>>::encode(coder, r, argumentKey(i++)), ...);
      context->send(coder);
    };
  }
  static ReplyDecoder decoder(std::function<void(R...)> reply, std::string selector);
};
}  // namespace detail

// The operations of one protocol.
class XPCInterface {
 public:
  struct Operation {
    std::string selector;
    std::size_t argumentCount = 0;  // without the reply block
    bool hasReply = false;
    // Decodes the arguments and calls the object; false when they do not decode.
    std::function<bool(void* object, platform::foundation::Decoder& arguments,
                       const XPCInterface& interface, std::shared_ptr<ReplyContext> reply)>
        invoke;
  };
  using ProxyFactory =
      std::function<std::shared_ptr<RemoteProxy>(std::shared_ptr<XPCConnection>, ErrorHandler)>;

  // A new interface of protocol P, from P::describeOperations.
  template <class P>
  static std::shared_ptr<XPCInterface> interfaceWithProtocol();

  const std::string& protocolName() const { return name_; }
  std::type_index protocolType() const { return type_; }
  const Operation* operation(std::string_view selector) const;
  std::vector<std::string> selectors() const;

  // The classes allowed for argument `index` of `selector` (or of its reply), in place of the
  // default of the argument's type.
  void setClasses(platform::foundation::AllowedClasses classes, const std::string& selector,
                  std::size_t index, bool ofReply);
  const platform::foundation::AllowedClasses* classesFor(std::string_view selector,
                                                         std::size_t index, bool ofReply) const;

  // A proxy of this protocol over the connection (nullptr when the protocol named none).
  std::shared_ptr<RemoteProxy> makeProxy(std::shared_ptr<XPCConnection> connection,
                                         ErrorHandler errorHandler) const;

  XPCInterface(std::string name, std::type_index type) : name_(std::move(name)), type_(type) {}
  void addOperation(Operation operation);
  void setProxyFactory(ProxyFactory factory) { proxyFactory_ = std::move(factory); }

 private:
  std::string name_;
  std::type_index type_;
  std::map<std::string, Operation, std::less<>> operations_;
  std::map<std::tuple<std::string, std::size_t, bool>, platform::foundation::AllowedClasses>
      classes_;
  ProxyFactory proxyFactory_;
};

// Builds the table of protocol P; P::describeOperations fills it.
template <class P>
class ProtocolTable {
 public:
  explicit ProtocolTable(XPCInterface& interface) : interface_(interface) {}

  template <class... A>
  ProtocolTable& add(std::string selector, void (P::*method)(A...)) {
    constexpr bool hasReply = detail::lastIsReply<A...>();
    constexpr std::size_t count = sizeof...(A) - (hasReply ? 1 : 0);
    XPCInterface::Operation op;
    op.selector = selector;
    op.argumentCount = count;
    op.hasReply = hasReply;
    op.invoke = [method, selector](void* object, platform::foundation::Decoder& d,
                                   const XPCInterface& interface,
                                   std::shared_ptr<ReplyContext> reply) {
      return call<A...>(static_cast<P*>(object), method, d, interface, selector, std::move(reply),
                        std::make_index_sequence<count>());
    };
    interface_.addOperation(std::move(op));
    return *this;
  }

  // The proxy class: derives from P and RemoteProxy and inherits RemoteProxy's constructor.
  template <class Proxy>
  ProtocolTable& proxy() {
    interface_.setProxyFactory([](std::shared_ptr<XPCConnection> c, ErrorHandler e) {
      return std::static_pointer_cast<RemoteProxy>(
          std::make_shared<Proxy>(std::move(c), std::move(e)));
    });
    return *this;
  }

 private:
  template <class... A, std::size_t... I>
  static bool call(P* object, void (P::*method)(A...), platform::foundation::Decoder& d,
                   const XPCInterface& interface, const std::string& selector,
                   std::shared_ptr<ReplyContext> reply, std::index_sequence<I...>) {
    using Args = std::tuple<std::remove_cvref_t<A>...>;
    std::tuple<std::optional<std::tuple_element_t<I, Args>>...> decoded{
        ArgumentCodec<std::tuple_element_t<I, Args>>::decode(
            d, argumentKey(I), interface.classesFor(selector, I, false))...};
    if (!(std::get<I>(decoded).has_value() && ... && true)) return false;
    if constexpr (detail::lastIsReply<A...>()) {
      using ReplyType = std::tuple_element_t<sizeof...(A) - 1, Args>;
      if (!reply) return false;
      (object->*method)(std::move(*std::get<I>(decoded))...,
                        detail::ReplyTraits<ReplyType>::make(std::move(reply)));
    } else {
      if (reply) return false;
      (object->*method)(std::move(*std::get<I>(decoded))...);
    }
    return true;
  }

  XPCInterface& interface_;
};

template <class P>
std::shared_ptr<XPCInterface> XPCInterface::interfaceWithProtocol() {
  auto interface = std::make_shared<XPCInterface>(P::kProtocolName, std::type_index(typeid(P)));
  ProtocolTable<P> table(*interface);
  P::describeOperations(table);
  return interface;
}

// The object a connection exports, with the protocol it is seen through.
class ExportedObject {
 public:
  ExportedObject() = default;
  template <class P>
  static ExportedObject of(std::shared_ptr<P> object) {
    ExportedObject e;
    e.type_ = std::type_index(typeid(P));
    e.object_ = std::static_pointer_cast<void>(std::move(object));
    return e;
  }
  explicit operator bool() const { return object_ != nullptr; }
  void* get() const { return object_.get(); }
  std::type_index type() const { return type_; }

 private:
  std::shared_ptr<void> object_;
  std::type_index type_ = std::type_index(typeid(void));
};

// The base of every protocol's proxy. Calls go out on the connection; a reply block runs once on
// the connection's thread, or, when the call fails first (the peer went away, the connection was
// invalidated, the reply did not decode), the proxy's error handler runs once instead. A proxy
// without error handler then only drops the call.
class RemoteProxy {
 public:
  RemoteProxy(std::shared_ptr<XPCConnection> connection, ErrorHandler errorHandler);
  virtual ~RemoteProxy() = default;

  const std::shared_ptr<XPCConnection>& connection() const { return connection_; }
  // "<ProtocolName proxy of connection pid N>" for logs.
  std::string description() const;

 protected:
  template <class... A>
  void invoke(std::string_view selector, A&&... args) {
    platform::foundation::Coder coder;
    ReplyDecoder replyDecoder;
    std::size_t index = 0;
    (encodeArgument(coder, index, replyDecoder, selector, std::forward<A>(args)), ...);
    send(selector, coder, index, std::move(replyDecoder));
  }

 private:
  template <class T>
  static void encodeArgument(platform::foundation::Coder& coder, std::size_t& index,
                             ReplyDecoder& replyDecoder, std::string_view selector, T&& arg) {
    using U = std::remove_cvref_t<T>;
    if constexpr (detail::IsReply<U>::value) {
      replyDecoder = detail::ReplyTraits<U>::decoder(std::forward<T>(arg), std::string(selector));
    } else {
      ArgumentCodec<U>::encode(coder, arg, argumentKey(index++));
    }
  }
  void send(std::string_view selector, platform::foundation::Coder& arguments,
            std::size_t argumentCount, ReplyDecoder replyDecoder);

  std::shared_ptr<XPCConnection> connection_;
  ErrorHandler errorHandler_;
};

namespace detail {
// GCC 12 at -O2 with debug information (RelWithDebInfo) reports the destructor of an unengaged
// std::optional<std::optional<std::vector<...>>> in `decoded` as reading uninitialized members:
// a false positive of its inliner (every member is constructed by its decode call). Silenced for
// this one template only; docs/ci-budget.md.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <class... R>
ReplyDecoder ReplyTraits<std::function<void(R...)>>::decoder(std::function<void(R...)> reply,
                                                             std::string selector) {
  return [reply = std::move(reply), selector = std::move(selector)](
             platform::foundation::Decoder& d, const XPCInterface* interface) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      using Args = std::tuple<std::remove_cvref_t<R>...>;
      std::tuple<std::optional<std::tuple_element_t<I, Args>>...> decoded{
          ArgumentCodec<std::tuple_element_t<I, Args>>::decode(
              d, argumentKey(I),
              interface ? interface->classesFor(selector, I, true) : nullptr)...};
      if (!(std::get<I>(decoded).has_value() && ... && true)) return false;
      if (reply) reply(std::move(*std::get<I>(decoded))...);
      return true;
    }
    (std::make_index_sequence<sizeof...(R)>());
  };
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}  // namespace detail

}  // namespace platform::xpc
