/*
 * Writes values as binary property lists and reads them back. A document is a header, the objects,
 * a table of their offsets and a trailer that says how to read the table; containers refer to
 * their children by object number. The general writer first numbers the objects breadth first and
 * then emits them in that order, while the flat writer numbers a single dictionary directly.
 * Writers give no result for a value they cannot express, such as non-ASCII text. The reader
 * checks the trailer first and then follows references from the top object, within limits on depth
 * and on the number of objects read.
 */
#include "platform/foundation/BinaryPropertyList.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace platform::foundation::detail {

namespace {

constexpr char kMagic[] = "bplist00";
constexpr std::size_t kHeaderSize = 8;
// Six zero bytes, the two widths of one byte each, and three 8-byte numbers: 6 + 2 + 24 = 32.
constexpr std::size_t kTrailerSize = 32;

// Object markers (high nibble) of the binary form.
constexpr std::uint8_t kInteger = 0x1, kReal = 0x2, kData = 0x4, kASCII = 0x5, kArray = 0xA,
                       kDictionary = 0xD;
// These are whole marker bytes, not high nibbles: type 0 with the value in the low nibble.
constexpr std::uint8_t kFalse = 0x08, kTrue = 0x09;

// Zero bytes are refused as well as bytes from 0x80 up. Writers and reader share this test, so
// text that was written is accepted when read.
bool isPlainASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c == 0 || c >= 0x80) return false;
  return true;
}

// Only powers of two come out, because an integer's marker stores the width as an exponent. 300
// takes 2 bytes and 70000 takes 4.
std::size_t bytesFor(std::uint64_t v) {
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFFu) return 4;
  return 8;
}

// Appends the low `size` bytes of v, highest first: 300 in 2 bytes is 01 2C. Higher bytes are
// dropped, so the caller picks a size that fits.
void putBigEndian(Data& out, std::uint64_t v, std::size_t size) {
  for (std::size_t i = size; i > 0; --i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * (i - 1))));
}

// An integer object: the smallest of 1, 2, 4 and 8 bytes; negative numbers take 8.
void putInteger(Data& out, std::int64_t v) {
  // The reader takes the shorter widths as unsigned, so a negative number needs the full 8 bytes
  // to keep its sign.
  std::size_t size = v < 0 ? 8 : bytesFor(static_cast<std::uint64_t>(v));
  // The low nibble is the exponent of the width: 4 bytes give 2, so the marker is 0x12.
  out.push_back(static_cast<std::uint8_t>(kInteger << 4 | std::countr_zero(size)));
  putBigEndian(out, static_cast<std::uint64_t>(v), size);
}

void putMarker(Data& out, std::uint8_t type, std::size_t count) {
  if (count < 15) {
    out.push_back(static_cast<std::uint8_t>(type << 4 | count));
  } else {
    // A low nibble of 0xF says that the count follows as an integer object. A string of 20 bytes
    // starts 5F 10 14, while one of 14 bytes needs just 5E.
    out.push_back(static_cast<std::uint8_t>(type << 4 | 0xF));
    putInteger(out, static_cast<std::int64_t>(count));
  }
}

// A boolean, integer, real, string or data value; false for anything else.
bool putScalar(Data& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::Boolean:
      out.push_back(*v.asBool() ? kTrue : kFalse);
      return true;
    case Value::Type::Integer:
      putInteger(out, *v.asInt64());
      return true;
    case Value::Type::Real:
      // The low nibble 3 stands for 2^3 = 8 bytes, which makes the marker 0x23.
      out.push_back(kReal << 4 | 3);
      putBigEndian(out, std::bit_cast<std::uint64_t>(*v.asDouble()), 8);
      return true;
    case Value::Type::String: {
      const std::string& s = *v.asString();
      // The text is not checked here; callers must have passed it through isPlainASCII().
      putMarker(out, kASCII, s.size());
      out.insert(out.end(), s.begin(), s.end());
      return true;
    }
    case Value::Type::Data: {
      const Data& d = *v.asData();
      putMarker(out, kData, d.size());
      out.insert(out.end(), d.begin(), d.end());
      return true;
    }
    default:
      return false;
  }
}

// Writes v in `size` bytes at p; answers the end.
std::uint8_t* storeBigEndian(std::uint8_t* p, std::uint64_t v, std::size_t size) {
  for (std::size_t i = size; i > 0; --i) *p++ = static_cast<std::uint8_t>(v >> (8 * (i - 1)));
  return p;
}

// Must come after the last object, because the current end of `out` becomes the table's offset.
// Objects start before that point, so a width that holds the table's offset holds theirs too: with
// the table at 300, each entry takes 2 bytes.
void putTrailer(Data& out, const std::vector<std::uint64_t>& offsets, std::size_t refSize) {
  const std::uint64_t tableOffset = out.size();
  const std::size_t offsetSize = bytesFor(tableOffset);
  // The offset table and the trailer are sized once and written in place.
  out.resize(out.size() + offsets.size() * offsetSize + kTrailerSize);
  // Taken after the resize, which may move the buffer.
  std::uint8_t* p = out.data() + tableOffset;
  for (std::uint64_t offset : offsets) p = storeBigEndian(p, offset, offsetSize);
  std::memset(p, 0, 6);
  p += 6;
  *p++ = static_cast<std::uint8_t>(offsetSize);
  *p++ = static_cast<std::uint8_t>(refSize);
  p = storeBigEndian(p, offsets.size(), 8);
  // The top object is number 0, as the writers put the root first.
  p = storeBigEndian(p, 0, 8);
  storeBigEndian(p, tableOffset, 8);
}

// One object to be written; its position in the vector is its object number. The value and the
// key's text are borrowed, so the caller's data must outlive the writing.
struct Node {
  const Value* value;    // null for a dictionary key (and for the root of entries)
  std::string_view key;  // the key's text
  std::size_t depth;
  std::size_t firstChild;  // containers: index of the first child (keys, then values)
};

// Writes the objects of `nodes` (node 0 the root; without a value, the dictionary of
// `rootEntries`).
std::optional<Data> writeNodes(std::vector<Node>& nodes, const RootEntries* rootEntries,
                               std::size_t maxDepth);

}  // namespace

std::optional<Data> writeBinaryPropertyList(const Value& root, std::size_t maxDepth) {
  std::vector<Node> nodes;
  nodes.push_back({&root, {}, 0, 0});
  return writeNodes(nodes, nullptr, maxDepth);
}

std::optional<Data> writeBinaryDictionaryOf(const RootEntries& entries, std::size_t maxDepth) {
  std::vector<Node> nodes;
  nodes.reserve(1 + 2 * entries.size());
  // The root's children are laid out here rather than by writeNodes(), so its firstChild is
  // already 1. With 3 entries the keys are objects 1 to 3 and the values 4 to 6.
  nodes.push_back({nullptr, {}, 0, 1});
  for (const auto& entry : entries) {
    if (!isPlainASCII(entry.first)) return std::nullopt;
    nodes.push_back({nullptr, entry.first, 1, 0});
  }
  for (const auto& entry : entries) nodes.push_back({entry.second, {}, 1, 0});
  return writeNodes(nodes, &entries, maxDepth);
}

namespace {

// Works in two passes. The first appends the children of each container to `nodes`, refuses what
// cannot be written and adds up the payload; the second writes the objects in the same order, so a
// reference is simply an index into `nodes`.
std::optional<Data> writeNodes(std::vector<Node>& nodes, const RootEntries* rootEntries,
                               std::size_t maxDepth) {
  // Objects are numbered breadth first, so the children of a container are consecutive.
  std::size_t payload = 0;  // bytes of strings and data, to size the output once
  // The vector grows while it is walked, and growing may move its elements. The loop therefore
  // goes by index, and the depth is copied before children are added.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].value) {
      payload += nodes[i].key.size();
      continue;
    }
    const Value& v = *nodes[i].value;
    std::size_t depth = nodes[i].depth;
    switch (v.type()) {
      case Value::Type::Boolean:
      case Value::Type::Real:
        break;
      case Value::Type::Data:
        payload += v.asData()->size();
        break;
      case Value::Type::Integer:
        // putInteger() takes a signed 64-bit number, and the reader returns one, so an unsigned
        // integer has no form here.
        if (v.isUnsignedInteger()) return std::nullopt;
        break;
      case Value::Type::String:
        if (!isPlainASCII(*v.asString())) return std::nullopt;
        payload += v.asString()->size();
        break;
      case Value::Type::Array:
        // Children would be at depth + 1, beyond the limit. With maxDepth 1, an array as the root
        // is written, but an array inside it is refused.
        if (depth >= maxDepth) return std::nullopt;
        nodes[i].firstChild = nodes.size();
        for (const Value& element : *v.asArray()) nodes.push_back({&element, {}, depth + 1, 0});
        break;
      case Value::Type::Dictionary: {
        if (depth >= maxDepth) return std::nullopt;
        nodes[i].firstChild = nodes.size();
        const Value::Dictionary& d = *v.asDictionary();
        // Two loops keep the keys together and the values behind them: key k is object firstChild
        // + k and its value is firstChild + count + k. Both walk the dictionary in the same order,
        // which keeps the pairs matched.
        for (const auto& entry : d) {
          if (!isPlainASCII(entry.first)) return std::nullopt;
          nodes.push_back({nullptr, entry.first, depth + 1, 0});
        }
        for (const auto& entry : d) nodes.push_back({&entry.second, {}, depth + 1, 0});
        break;
      }
      default:
        return std::nullopt;
    }
  }
  if (nodes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // The width must hold the highest object number, not the count: 256 objects still fit 1-byte
  // references, 257 need 2.
  const std::size_t refSize = bytesFor(nodes.size() - 1) == 8 ? 4 : bytesFor(nodes.size() - 1);

  Data out;
  // Markers with counts, numbers, references and offsets take at most 8 + 2 * 4 + 8 bytes for
  // each object, references counted once from each side.
  out.reserve(kHeaderSize + kTrailerSize + payload + nodes.size() * 24);
  // The array also holds a terminating zero; copying kHeaderSize bytes leaves it out.
  out.assign(kMagic, kMagic + kHeaderSize);
  std::vector<std::uint64_t> offsets;
  offsets.reserve(nodes.size());
  auto putRefs = [&](std::size_t first, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) putBigEndian(out, first + k, refSize);
  };
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& n = nodes[i];
    // Recorded before the object is written, and exactly once per node, so that entry i of the
    // table belongs to object i.
    offsets.push_back(out.size());
    // This root has no Value and would otherwise be taken for a key, so it is handled first, with
    // its count from the entries.
    if (i == 0 && rootEntries) {
      putMarker(out, kDictionary, rootEntries->size());
      putRefs(n.firstChild, rootEntries->size());
      putRefs(n.firstChild + rootEntries->size(), rootEntries->size());
      continue;
    }
    if (!n.value) {
      putMarker(out, kASCII, n.key.size());
      out.insert(out.end(), n.key.begin(), n.key.end());
      continue;
    }
    const Value& v = *n.value;
    switch (v.type()) {
      case Value::Type::Array:
        putMarker(out, kArray, v.asArray()->size());
        putRefs(n.firstChild, v.asArray()->size());
        break;
      case Value::Type::Dictionary: {
        std::size_t count = v.asDictionary()->size();
        putMarker(out, kDictionary, count);
        putRefs(n.firstChild, count);
        putRefs(n.firstChild + count, count);
        break;
      }
      default:
        if (!putScalar(out, v)) return std::nullopt;
        break;
    }
  }
  putTrailer(out, offsets, refSize);
  return out;
}

}  // namespace

// Handles one level without building nodes. Nested containers are refused by putScalar(), and a
// refusal discards what has been written so far.
std::optional<Data> writeBinaryDictionary(const FlatEntries& entries) {
  // Object 0 is the dictionary, then the keys, then the values.
  const std::size_t count = entries.size();
  // The highest object number is 2 * count, the root being 0: 127 entries reach 254 and fit one
  // byte, 128 reach 256 and need two.
  const std::size_t refSize = bytesFor(2 * count) == 8 ? 4 : bytesFor(2 * count);
  // Room for the header, the root's marker and its count, the references, the trailer and up to 8
  // bytes per offset. It only sets the reserve, so the result does not depend on it.
  std::size_t size = kHeaderSize + 1 + 9 + 2 * count * refSize + kTrailerSize + 8 * (2 * count + 1);
  for (const auto& [key, value] : entries) {
    if (!isPlainASCII(key)) return std::nullopt;
    size += key.size() + 10;
    if (const Data* d = value.asData())
      size += d->size() + 9;
    else if (const std::string* s = value.asString())
      size += s->size() + 9;
    else
      size += 9;
  }
  Data out;
  out.reserve(size);
  out.assign(kMagic, kMagic + kHeaderSize);
  std::vector<std::uint64_t> offsets;
  offsets.reserve(2 * count + 1);
  offsets.push_back(out.size());
  putMarker(out, kDictionary, count);
  // Keys are objects 1 to count and values count + 1 to 2 * count, so one run of numbers covers
  // both reference lists.
  for (std::size_t k = 1; k <= 2 * count; ++k) putBigEndian(out, k, refSize);
  for (const auto& entry : entries) {
    offsets.push_back(out.size());
    putMarker(out, kASCII, entry.first.size());
    out.insert(out.end(), entry.first.begin(), entry.first.end());
  }
  for (const auto& entry : entries) {
    offsets.push_back(out.size());
    // putScalar() does not check text, so it is done here, before the value is written.
    if (entry.second.isString() && !isPlainASCII(*entry.second.asString())) return std::nullopt;
    if (entry.second.isUnsignedInteger() || !putScalar(out, entry.second)) return std::nullopt;
  }
  putTrailer(out, offsets, refSize);
  return out;
}

namespace {

// Reads one document. open() must succeed before anything else is used, as it sets the widths and
// the table position that the other methods rely on. Offsets and lengths are checked against the
// start of the offset table, so objects cannot run into it.
class Reader {
 public:
  Reader(const Data& d, std::size_t maxDepth) : d_(d), maxDepth_(maxDepth) {}

  std::optional<Value> read() {
    std::uint64_t top = 0;
    if (!open(top)) return std::nullopt;
    return object(top, 0);
  }

  // Hands over the top dictionary's entries in stored order and stops at the first bad entry or
  // when the callback returns false. Entries before that point have already been delivered.
  bool entries(const std::function<bool(std::string_view, Value&&)>& entry) {
    std::uint64_t top = 0;
    std::size_t pos = 0;
    std::uint64_t n = 0;
    if (!open(top) || !container(top, kDictionary, pos, n)) return false;
    // The n value references follow directly after the n key references.
    const std::size_t values = pos + static_cast<std::size_t>(n) * refSize_;
    for (std::uint64_t k = 0; k < n; ++k) {
      std::string_view key;
      if (!keyAt(bigEndian(pos + static_cast<std::size_t>(k) * refSize_, refSize_), 1, key))
        return false;
      auto value = object(bigEndian(values + static_cast<std::size_t>(k) * refSize_, refSize_), 1);
      if (!value || !entry(key, std::move(*value))) return false;
    }
    return true;
  }

 private:
  // Reads the trailer; `top` is the top object's index.
  bool open(std::uint64_t& top) {
    // The size is checked first: the comparison reads 8 bytes, and the trailer's position would
    // wrap around for shorter data.
    if (d_.size() < kHeaderSize + kTrailerSize || std::memcmp(d_.data(), kMagic, kHeaderSize) != 0)
      return false;
    const std::size_t trailer = d_.size() - kTrailerSize;
    offsetSize_ = d_[trailer + 6];
    refSize_ = d_[trailer + 7];
    count_ = bigEndian(trailer + 8, 8);
    top = bigEndian(trailer + 16, 8);
    tableOffset_ = bigEndian(trailer + 24, 8);
    // Widths of at most 8 fit the 64-bit result of bigEndian(), and ruling out 0 protects the
    // divisions by these widths.
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
    if (count_ == 0 || top >= count_ || tableOffset_ < kHeaderSize || tableOffset_ > trailer)
      return false;
    // Dividing avoids the overflow that count_ * offsetSize_ could have. With 10 bytes of table
    // and 2-byte offsets, up to 5 objects are accepted.
    return count_ <= (trailer - tableOffset_) / offsetSize_;
  }

  // The references of the array or dictionary `index` start at `pos`; `n` entries.
  bool container(std::uint64_t index, std::uint8_t type, std::size_t& pos, std::uint64_t& n) {
    if (index >= count_) return false;
    const std::uint64_t offset =
        bigEndian(static_cast<std::size_t>(tableOffset_ + index * offsetSize_), offsetSize_);
    if (offset < kHeaderSize || offset >= tableOffset_) return false;
    pos = static_cast<std::size_t>(offset);
    const std::uint8_t marker = d_[pos++];
    if ((marker >> 4) != type || !count(marker & 0xF, pos, n)) return false;
    // A dictionary entry takes two references, one for the key and one for the value.
    const std::size_t width = type == kDictionary ? 2 * refSize_ : refSize_;
    return n <= (tableOffset_ - pos) / width;
  }

  // Does no bounds check; callers make sure that pos + size lies within the data.
  std::uint64_t bigEndian(std::size_t pos, std::size_t size) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v = (v << 8) | d_[pos + i];
    return v;
  }

  // The count of a string, data or container at `pos` (just past its marker); pos moves past it.
  bool count(std::uint8_t info, std::size_t& pos, std::uint64_t& out) const {
    if (info != 0xF) {
      out = info;
      return true;
    }
    // The count is an integer object of its own, with a width of 1 to 8 bytes. Checking pos first
    // also keeps the subtraction below from wrapping.
    if (pos >= tableOffset_ || (d_[pos] >> 4) != kInteger || (d_[pos] & 0xF) > 3) return false;
    std::size_t size = std::size_t{1} << (d_[pos] & 0xF);
    if (size > tableOffset_ - pos - 1) return false;
    out = bigEndian(pos + 1, size);
    // Skips the integer's marker and its bytes: for 5F 10 14 the count is 20 and pos moves on by
    // 2.
    pos += 1 + size;
    return true;
  }

  // A dictionary's key: the ASCII string `index`, checked as object() checks it, seen in place
  // (a key needs no Value of its own).
  bool keyAt(std::uint64_t index, std::size_t depth, std::string_view& key) {
    if (index >= count_ || depth > maxDepth_ || budget_ == 0) return false;
    --budget_;
    const std::uint64_t offset =
        bigEndian(static_cast<std::size_t>(tableOffset_ + index * offsetSize_), offsetSize_);
    if (offset < kHeaderSize || offset >= tableOffset_) return false;
    std::size_t pos = static_cast<std::size_t>(offset);
    const std::uint8_t marker = d_[pos++];
    std::uint64_t n = 0;
    if ((marker >> 4) != kASCII || !count(marker & 0xF, pos, n) || n > tableOffset_ - pos)
      return false;
    // The view points into the input, so it is valid only as long as that data is.
    key = std::string_view(reinterpret_cast<const char*>(d_.data()) + pos,
                           static_cast<std::size_t>(n));
    return isPlainASCII(key);
  }

  std::optional<Value> object(std::uint64_t index, std::size_t depth) {
    // Shared objects are read once per reference; the budget bounds what a small document that
    // refers to the same containers over and over could cost.
    if (index >= count_ || depth > maxDepth_ || budget_ == 0) return std::nullopt;
    // Counts visits, not distinct objects. Thirty nested arrays that each refer twice to the next
    // would otherwise cost about 2^30 reads. A container that refers to itself ends at the depth
    // limit or here.
    --budget_;
    const std::uint64_t offset =
        bigEndian(static_cast<std::size_t>(tableOffset_ + index * offsetSize_), offsetSize_);
    if (offset < kHeaderSize || offset >= tableOffset_) return std::nullopt;
    std::size_t pos = static_cast<std::size_t>(offset);
    const std::uint8_t marker = d_[pos++];
    const std::uint8_t type = marker >> 4, info = marker & 0xF;
    const std::size_t room = static_cast<std::size_t>(tableOffset_) - pos;
    switch (type) {
      case 0x0:
        if (marker == kFalse) return Value(false);
        if (marker == kTrue) return Value(true);
        return std::nullopt;
      case kInteger: {
        if (info > 3) return std::nullopt;
        std::size_t size = std::size_t{1} << info;
        if (size > room) return std::nullopt;
        // Shorter widths are filled up with zeros, so 10 FF reads as 255; only the 8-byte form can
        // give a negative number.
        return Value(static_cast<std::int64_t>(bigEndian(pos, size)));
      }
      case kReal: {
        // Four-byte reals are accepted and widened, although putScalar() writes the 8-byte form.
        if (info == 2 && room >= 4)
          return Value(static_cast<double>(
              std::bit_cast<float>(static_cast<std::uint32_t>(bigEndian(pos, 4)))));
        if (info == 3 && room >= 8) return Value(std::bit_cast<double>(bigEndian(pos, 8)));
        return std::nullopt;
      }
      case kData:
      case kASCII: {
        std::uint64_t n = 0;
        if (!count(info, pos, n) || n > tableOffset_ - pos) return std::nullopt;
        auto first = d_.begin() + static_cast<std::ptrdiff_t>(pos);
        auto last = first + static_cast<std::ptrdiff_t>(n);
        if (type == kData) return Value(Data(first, last));
        std::string s(first, last);
        if (!isPlainASCII(s)) return std::nullopt;
        return Value(std::move(s));
      }
      case kArray: {
        std::uint64_t n = 0;
        // Bounding n by the bytes left comes before the reserve, so a huge count in a tiny
        // document cannot ask for a huge allocation.
        if (!count(info, pos, n) || n > (tableOffset_ - pos) / refSize_) return std::nullopt;
        Value::Array out;
        out.reserve(static_cast<std::size_t>(n));
        for (std::uint64_t k = 0; k < n; ++k) {
          auto element =
              object(bigEndian(pos + static_cast<std::size_t>(k) * refSize_, refSize_), depth + 1);
          if (!element) return std::nullopt;
          out.push_back(std::move(*element));
        }
        return Value(std::move(out));
      }
      case kDictionary: {
        std::uint64_t n = 0;
        if (!count(info, pos, n) || n > (tableOffset_ - pos) / (2 * refSize_)) return std::nullopt;
        Value::Dictionary out;
        const std::size_t values = pos + static_cast<std::size_t>(n) * refSize_;
        for (std::uint64_t k = 0; k < n; ++k) {
          std::string_view key;
          if (!keyAt(bigEndian(pos + static_cast<std::size_t>(k) * refSize_, refSize_), depth + 1,
                     key))
            return std::nullopt;
          auto element = object(
              bigEndian(values + static_cast<std::size_t>(k) * refSize_, refSize_), depth + 1);
          if (!element) return std::nullopt;
          // The key is copied out of the input here, so the resulting dictionary does not depend
          // on it.
          out.set(std::string(key), std::move(*element));
        }
        return Value(std::move(out));
      }
      default:
        return std::nullopt;
    }
  }

  const Data& d_;
  const std::size_t maxDepth_;
  std::size_t offsetSize_ = 0;
  std::size_t refSize_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t tableOffset_ = 0;
  // Shared by the whole read: keyAt() and object() each take one per call, and at zero the read
  // fails.
  std::size_t budget_ = std::size_t{1} << 20;
};

}  // namespace

std::optional<Value> readBinaryPropertyList(const Data& data, std::size_t maxDepth) {
  return Reader(data, maxDepth).read();
}

// The key passed to `entry` points into `data`; copy it to keep it longer. A false result can
// follow after some entries were delivered, so the caller has to be able to drop them.
bool readBinaryDictionary(const Data& data, std::size_t maxDepth,
                          const std::function<bool(std::string_view key, Value&& value)>& entry) {
  return Reader(data, maxDepth).entries(entry);
}

}  // namespace platform::foundation::detail
