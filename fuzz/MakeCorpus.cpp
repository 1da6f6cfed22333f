// Writes the seed corpus of every fuzz target: real messages, archives, notifications and
// signatures, made by the same encoders the system uses. Rerun it (scripts/fuzz --seeds) when a
// format changes, and commit fuzz/corpus/.
//
//   fuzz_make_corpus <corpus folder>
//
// Each target's seeds go to <corpus folder>/<target without "fuzz_">/<name>; seeds of a target
// are replaced as a whole.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/codesign/Bundle.h"
#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/xpc/XPC.h"
#include "platform/xpc/XPCMessage.h"

namespace fs = std::filesystem;
using platform::foundation::Coder;
using platform::foundation::Data;
using platform::foundation::Value;

namespace {

// Counts the seeds that could not be made or written. The run carries on after such a failure, so
// one run reports them all, and main turns a count above zero into exit status 1.
int failures = 0;

// The seed folder of one fuzz target. Constructing it empties the folder, so a seed that is no
// longer made does not linger. The add overloads all end in the one that takes plain Data, which
// writes the file.
class Target {
 public:
  Target(const fs::path& root, const std::string& name) : dir_(root / name) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void add(const std::string& name, const Data& bytes) {
    std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state too, so this test also catches a file that
    // could not be created.
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", (dir_ / name).c_str());
      ++failures;
    }
  }
  // Takes the result of encoders that may fail: an empty optional is reported and counted, and no
  // file is written.
  void add(const std::string& name, const std::optional<Data>& bytes) {
    if (!bytes) {
      std::fprintf(stderr, "seed %s of %s could not be made\n", name.c_str(), dir_.c_str());
      ++failures;
      return;
    }
    add(name, *bytes);
  }
  // A seed of a target whose first byte picks the reader.
  void add(const std::string& name, std::uint8_t mode, const Data& bytes) {
    // The braces make a buffer holding the one byte `mode`. The target takes that byte modulo 4
    // and strips it, so a seed added with mode 1 reaches the code directory decoder with exactly
    // `bytes`.
    Data out{mode};
    out.insert(out.end(), bytes.begin(), bytes.end());
    add(name, out);
  }

 private:
  fs::path dir_;
};

Value::Dictionary dictionary(std::initializer_list<std::pair<const char*, Value>> entries) {
  Value::Dictionary d;
  for (const auto& [k, v] : entries) d.set(k, v);
  return d;
}

// Property-list values of the kinds that travel: settings, user info, protocol arguments.
std::vector<std::pair<std::string, Value>> sampleValues() {
  // The names become part of seed file names, so they must stay unique, or a later seed would
  // overwrite an earlier one. The large integer lies 15 below the 64-bit maximum, where a double
  // can no longer hold it exactly: passing through one would turn it into 2^63.
  return {
      {"string", Value("com.orvane.YotPreferences")},
      {"integer", Value(std::int64_t{-42})},
      {"large", Value(std::int64_t{0x7FFF'FFFF'FFFF'FFF0})},
      {"real", Value(2.5)},
      {"bool", Value(true)},
      {"data", Value(Data{0, 1, 2, 0xFE, 0xFF})},
      {"date", Value(platform::foundation::Date::dateWithTimeIntervalSince1970(1.7e9))},
      {"array", Value(Value::Array{Value("a"), Value(std::int64_t{1}), Value(false)})},
      {"dictionary",
       Value(dictionary({{"registeredName", Value("com.orvane.configxpc")},
                         {"nested", Value(dictionary({{"list", Value(Value::Array{})}}))}}))},
      {"null", Value(nullptr)},
  };
}

// Encodes each argument under the key for its position, so the order of `args` must follow the
// parameters of the selector being called.
std::optional<Data> callArguments(const std::vector<Value>& args) {
  Coder coder;
  for (std::size_t i = 0; i < args.size(); ++i)
    coder.encodeObject(args[i], platform::xpc::argumentKey(i));
  return coder.encodedData();
}

void xpcMessages(const fs::path& root) {
  using platform::xpc::Message;
  Target t(root, "xpc_message");
  // Captured by reference, so each call message takes the next id: text gets 1, the ten sample
  // values 2 to 11, and the last three calls 12 to 14.
  std::uint64_t id = 1;
  const auto call = [&](const std::string& name, const std::string& selector,
                        const std::vector<Value>& args, bool wantsReply) {
    Message m;
    m.kind = Message::Kind::Call;
    m.id = id++;
    m.selector = selector;
    m.arguments = callArguments(args).value_or(Data{});
    m.wantsReply = wantsReply;
    t.add(name, platform::xpc::encodeMessage(m));
  };
  // The harness's own protocol, then calls of the system's protocols as they cross.
  call("text", "text:withReply:", {Value("hello")}, true);
  // Sends each sample through the first argument, which the harness declares as a plain Value,
  // while the data and number arguments stay fixed to match its signature.
  for (const auto& [name, value] : sampleValues()) {
    call("values-" + name,
         "values:data:number:", {value, Value(Data{1, 2, 3}), Value(std::int64_t{7})}, false);
  }
  // The harness's protocol does not declare this selector or the next two, so these seeds exercise
  // message decoding and packet framing rather than the call itself.
  call("status", "statusWithReply:", {}, true);
  call("lookup", "xpcListenerEndpointForService:withReply:", {Value("com.orvane.configxpc")}, true);
  call("settings-read", "valueForServiceType:key:ofType:withReply:",
       {Value(std::int64_t{1}), Value("OVNYotRegistrationStatus"), Value(std::int64_t{6})}, true);

  // The harness goes on to arguments only for calls. Replies, errors and hellos are read, written
  // again and reassembled from packets, then it stops.
  Message reply;
  reply.kind = Message::Kind::Reply;
  // Answers the text call above, which was given id 1.
  reply.id = 1;
  reply.arguments = callArguments({Value("1.4")}).value_or(Data{});
  t.add("reply", platform::xpc::encodeMessage(reply));
  Message error;
  error.kind = Message::Kind::Error;
  error.id = 2;
  error.errorCode = 4099;
  error.errorDescription = "The connection was invalidated.";
  t.add("error", platform::xpc::encodeMessage(error));
  Message hello;
  hello.kind = Message::Kind::Hello;
  t.add("hello", platform::xpc::encodeMessage(hello));
}

void keyedArchives(const fs::path& root) {
  Target t(root, "keyed_archiver");
  for (const auto& [name, value] : sampleValues())
    t.add("root-" + name, platform::foundation::archivedDataWithRootObject(value));
  // Used twice: as the root object of one archive, and under key "4" of the keyed one. The harness
  // adds the Error class to its allowed classes, which the property-list classes are then joined
  // with.
  auto error = std::make_shared<platform::foundation::Error>(
      "com.orvane.vlkkeychain", 25300,
      dictionary({{platform::foundation::NSLocalizedDescriptionKey, Value("not found")}}));
  t.add("root-error", platform::foundation::archivedDataWithRootObject(Value(error)));
  // The keys the harness reads one by one.
  Coder coder;
  // Keys and types must match what the harness asks its decoder for: a string at "0", data at "1",
  // an integer at "2", a bool at "3" and an Error at "4". Change both sides together.
  coder.encodeObject(Value("text"), "0");
  coder.encodeObject(Value(Data{9, 8, 7}), "1");
  coder.encodeInt64(-7, "2");
  coder.encodeBool(true, "3");
  coder.encodeObject(error, "4");
  t.add("keyed", coder.encodedData());
}

void notifications(const fs::path& root) {
  using platform::notify::DistributedNotificationCenter;
  Target t(root, "notification");
  const auto add = [&](const std::string& name, platform::notify::Notification n) {
    t.add(name, DistributedNotificationCenter::encode(n));
  };
  add("started", {"com.orvane.xpc.broker.notification.serverdidstart", std::nullopt, std::nullopt});
  add("registered", {"com.orvane.xpc.notification.registered", std::nullopt,
                     dictionary({{"registeredName", Value("com.orvane.configxpc")}})});
  add("registration",
      {"com.orvane.xpc.notification.registration", std::nullopt,
       dictionary({{"requestName", Value("com.orvane.OVNDistributedNotification")}})});
  add("ticket", {"XPCTicketDispenserNotification", "com.orvane.dispenser",
                 dictionary({{"ticket", Value("8C1D9B52-2F0A-4C8E-9E51-0E6B8A3E77D1")}})});
  // Gathers nine of the ten samples into one user info, so a single seed covers all those kinds,
  // nested containers included.
  Value::Dictionary all;
  for (const auto& [name, value] : sampleValues()) {
    if (!value.isNull()) all.set(name, value);  // user info is a property list: no null
  }
  add("user-info", {"com.orvane.YotPreferences.didStart", "object", all});
}

void signatures(const fs::path& root) {
  namespace cs = platform::codesign;
  Target t(root, "code_signature");
  // The process id in the name keeps runs at the same time out of each other's files.
  const fs::path work = fs::temp_directory_path() / ("orv-corpus." + std::to_string(::getpid()));
  fs::create_directories(work);
  const auto& pki = cs::testing::TestPKI::shared();
  // Writes a small file, signs it at its path and returns its bytes as they are afterwards. A
  // failure is counted and gives empty Data, which the caller then stores as a seed of the mode
  // byte alone.
  const auto signedFile = [&](const std::string& name, std::optional<cs::Identity> identity,
                              std::uint32_t flags) -> Data {
    const fs::path file = work / name;
    {
      // The inner scope closes the stream, so the content is flushed to the file before signing
      // opens it by path.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      // A fixed pattern keeps the content the same from run to run. As 7 is odd, the low byte of i
      // * 7 takes each of the 256 values once before repeating, so 512 bytes hold each value
      // twice.
      for (int i = 0; i < 512; ++i) out.put(static_cast<char>(i * 7));
    }
    cs::SigningOptions options;
    options.identifier = "com.orvane." + name;
    options.identity = std::move(identity);
    options.flags = flags;
    std::string why;
    if (cs::sign(file.string(), options, &why) != cs::kStatusSuccess) {
      std::fprintf(stderr, "signing %s failed: %s\n", name.c_str(), why.c_str());
      ++failures;
      return {};
    }
    std::ifstream in(file, std::ios::binary);
    return Data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Two variants of the same content: one signed with the test maker's identity and the runtime
  // flag, one with no identity and no flags.
  const Data maker = signedFile("maker", pki.maker(), cs::kCodeFlagRuntime);
  const Data adhoc = signedFile("adhoc", std::nullopt, 0);
  t.add("file-maker", 0, maker);
  t.add("file-adhoc", 0, adhoc);

  // The code directory of the maker's file, on its own.
  const fs::path makerPath = work / "maker";
  // The signature reader works on a file descriptor, hence a FILE and fileno here instead of a
  // stream. The file must still be in the work folder, so this comes before the clean-up.
  if (FILE* f = std::fopen(makerPath.c_str(), "rb")) {
    cs::EmbeddedSignature signature;
    if (cs::readEmbeddedSignature(fileno(f), &signature) == cs::ReadResult::Signed) {
      t.add("code-directory", 1, signature.codeDirectoryBytes);
    } else {
      std::fprintf(stderr, "the maker's signature does not read back\n");
      ++failures;
    }
    std::fclose(f);
  }
  // Filled in by hand: files map a path to a SHA-256 hash, symlinks map a path to its target.
  // Nothing on disk is needed, since the harness only decodes the manifest and encodes it again.
  cs::ResourceManifest manifest;
  manifest.files["Contents/Info.plist"] = cs::sha256(Data{1, 2, 3});
  manifest.files["Contents/Resources/en.lproj/Localizable.strings"] = cs::sha256(Data{4});
  manifest.symlinks["Contents/Current"] = "A";
  t.add("resource-manifest", 2, manifest.encode());

  // Source texts for the requirement compiler, spread over its operators and kinds of match. The
  // third names the identifier com.orvane.fuzz, which the harness puts in its context, so
  // evaluation can also meet a clause that holds.
  const char* requirements[] = {
      "identifier \"com.orvane.OrvaneCBR\" and anchor apple generic and "
      "certificate 1[field.1.2.840.113635.100.6.2.6] and certificate leaf[subject.OU] = "
      "\"9XK2PL4RW6\"",
      "anchor apple",
      "cdhash H\"abababababababababababababababababababab\" or identifier = com.orvane.fuzz",
      "!(info[CFBundleVersion] >= \"1.4\") and entitlement[\"com.orvane.xpc\"] exists",
  };
  // Seeds are numbered by position, requirement-0 to requirement-3, so reordering the array
  // renames them.
  int n = 0;
  for (const char* r : requirements) {
    const std::string text(r);
    t.add("requirement-" + std::to_string(n++), 3, Data(text.begin(), text.end()));
  }
  fs::remove_all(work);
}

}  // namespace

// Exits with 2 on wrong usage, 1 if any seed failed and 0 otherwise. The four steps each fill a
// folder of their own, so their order does not matter.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const fs::path root(argv[1]);
  xpcMessages(root);
  keyedArchives(root);
  notifications(root);
  signatures(root);
  return failures == 0 ? 0 : 1;
}
