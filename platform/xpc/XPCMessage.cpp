/*
 * Turns messages into binary property lists and back, and cuts the bytes into packets.
 * encodeMessage writes the envelope and packetsOfMessage splits it into pieces with a one-byte
 * header; MessageAssembler joins such pieces, and decodeMessage checks every field it reads before
 * filling a Message. kMaximumMessageSize is enforced when encoding, joining and decoding.
 */
#include "platform/xpc/XPCMessage.h"

#include <algorithm>

#include "platform/foundation/BinaryPropertyList.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Value.h"

namespace platform::xpc {

using platform::foundation::Data;
using platform::foundation::PropertyListFormat;
using platform::foundation::Value;
namespace PropertyListSerialization = platform::foundation::PropertyListSerialization;

namespace {

// The envelope's entries, in the order they are written (the arguments are moved, not copied).
platform::foundation::detail::FlatEntries entriesOf(Message& message) {
  // The keys must match those decodeMessage looks up. A Call has the most entries, five. The
  // arguments are moved out, so the message cannot be encoded a second time.
  platform::foundation::detail::FlatEntries e;
  e.reserve(5);
  e.emplace_back("k", static_cast<std::int64_t>(message.kind));
  e.emplace_back("id", message.id);
  switch (message.kind) {
    case Message::Kind::Call:
      e.emplace_back("sel", message.selector);
      e.emplace_back("args", std::move(message.arguments));
      e.emplace_back("wantsReply", message.wantsReply);
      break;
    case Message::Kind::Reply:
      e.emplace_back("args", std::move(message.arguments));
      break;
    case Message::Kind::Error:
      e.emplace_back("code", message.errorCode);
      e.emplace_back("desc", message.errorDescription);
      break;
    case Message::Kind::Hello:
      break;
  }
  return e;
}

}  // namespace

// Takes the message by value, so emptying its arguments does not touch a copy the caller kept.
std::optional<Data> encodeMessage(Message message) {
  auto entries = entriesOf(message);
  // Written directly; an envelope with text outside ASCII goes through a Value.
  if (auto bytes = platform::foundation::detail::writeBinaryDictionary(entries)) {
    if (bytes->size() > kMaximumMessageSize) return std::nullopt;
    return bytes;
  }
  Value::Dictionary d;
  // The entries are used again here, so the direct writer has to leave them intact when it returns
  // nothing.
  for (auto& [key, value] : entries) d.set(std::string(key), std::move(value));
  auto bytes = PropertyListSerialization::dataWithPropertyList(Value(std::move(d)),
                                                               PropertyListFormat::Binary);
  if (!bytes || bytes->size() > kMaximumMessageSize) return std::nullopt;
  return bytes;
}

std::optional<Message> decodeMessage(const Data& bytes, std::string* why) {
  auto fail = [why](const char* reason) -> std::optional<Message> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (bytes.size() > kMaximumMessageSize) return fail("message too large");
  // Only the binary form is spoken on the wire.
  static constexpr char kMagic[] = "bplist00";
  // The size test keeps the comparison inside the buffer; kMagic has a ninth byte, the NUL, which
  // is not compared.
  if (bytes.size() < 8 || !std::equal(kMagic, kMagic + 8, bytes.begin()))
    return fail("not a binary property list");
  // The envelope's entries are read one by one, without a dictionary; anything else a peer
  // might send goes the general way, which also gives the reasons.
  std::vector<std::pair<std::string, Value>> entries;
  entries.reserve(5);
  // Declared out here because `dictionary` points into it and is used until the end of the
  // function.
  std::optional<Value> plist;
  Value::Dictionary* dictionary = nullptr;
  bool flat = platform::foundation::detail::readBinaryDictionary(
      bytes, 8, [&entries](std::string_view key, Value&& value) {
        entries.emplace_back(key, std::move(value));
        return true;
      });
  // Entries gathered before the quick reader gave up are ignored, since find looks only in the
  // dictionary once that is set.
  if (!flat) {
    PropertyListFormat format{};
    plist = PropertyListSerialization::propertyListWithData(bytes, &format);
    if (!plist) return fail("unreadable property list");
    dictionary = plist->asDictionary();
    if (!dictionary) return fail("message is not a dictionary");
  }
  // The last of equal keys counts, as in a dictionary.
  auto find = [&](std::string_view key) -> Value* {
    if (dictionary) return dictionary->find(key);
    // Searching from the back makes the later entry win: with "id" given as 5 and then 9, the
    // result is 9.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if (it->first == key) return &it->second;
    return nullptr;
  };

  Message m;
  const Value* kind = find("k");
  auto k = kind && kind->isInteger() ? kind->asInt64() : std::nullopt;
  // Checked before the cast, so 0 or 5 never becomes a Kind that the switch below does not handle.
  if (!k || *k < 1 || *k > 4) return fail("unknown message kind");
  m.kind = static_cast<Message::Kind>(*k);
  const Value* id = find("id");
  auto idValue = id && id->isInteger() ? id->asUInt64() : std::nullopt;
  if (!idValue) return fail("missing message id");
  m.id = *idValue;

  switch (m.kind) {
    case Message::Kind::Call: {
      const Value* sel = find("sel");
      if (!sel || !sel->asString() || sel->asString()->empty()) return fail("missing selector");
      m.selector = *sel->asString();
      const Value* wants = find("wantsReply");
      // Tests that a boolean is present, not its value, so an explicit false passes.
      if (!wants || !wants->asBool()) return fail("missing wantsReply");
      m.wantsReply = *wants->asBool();
      [[fallthrough]];
    }
    case Message::Kind::Reply: {
      Value* args = find("args");
      if (!args || !args->asData()) return fail("missing arguments");
      // Moves the bytes out of the parsed value, which is not needed afterwards; that is why
      // `args` is not const.
      m.arguments = std::move(*args->asData());
      break;
    }
    case Message::Kind::Error: {
      const Value* code = find("code");
      const Value* desc = find("desc");
      if (!code || !code->isInteger() || !code->asInt64()) return fail("missing error code");
      if (!desc || !desc->asString()) return fail("missing error description");
      m.errorCode = *code->asInt64();
      m.errorDescription = *desc->asString();
      break;
    }
    case Message::Kind::Hello:
      break;
  }
  return m;
}

// The first byte of a packet is 1 when more follow and 0 on the last: {1,a,b} and then {0,c} give
// "abc", complete. A finished message that was not taken is discarded by the next call.
bool MessageAssembler::add(const std::uint8_t* packet, std::size_t length, std::string* why) {
  if (complete_) {
    bytes_.clear();
    complete_ = false;
  }
  if (length < 1 || packet[0] > 1) {
    if (why) *why = "bad packet header";
    return false;
  }
  // Tested before the insertion, so a sender that never finishes cannot grow the buffer past the
  // limit. The header byte is not counted.
  if (bytes_.size() + (length - 1) > kMaximumMessageSize) {
    if (why) *why = "message too large";
    return false;
  }
  bytes_.insert(bytes_.end(), packet + 1, packet + length);
  complete_ = packet[0] == 0;
  return true;
}

// Does not look at complete_, so a call before the last packet returns the part received so far.
Data MessageAssembler::take() {
  Data out = std::move(bytes_);
  bytes_.clear();
  complete_ = false;
  return out;
}

std::vector<Data> packetsOfMessage(const Data& bytes) {
  std::vector<Data> packets;
  constexpr std::size_t chunk = kMaximumPacketSize - 1;
  std::size_t offset = 0;
  // Runs at least once, so empty input gives one packet holding just the header 0. With room for C
  // bytes a packet, 2C+1 bytes give pieces of C, C and 1 with headers 1, 1 and 0; exactly 2C give
  // two packets, with no empty one behind them.
  do {
    std::size_t n = std::min(chunk, bytes.size() - offset);
    Data p;
    p.reserve(n + 1);
    p.push_back(offset + n < bytes.size() ? 1 : 0);
    p.insert(p.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
             bytes.begin() + static_cast<std::ptrdiff_t>(offset + n));
    packets.push_back(std::move(p));
    offset += n;
  } while (offset < bytes.size());
  return packets;
}

}  // namespace platform::xpc
