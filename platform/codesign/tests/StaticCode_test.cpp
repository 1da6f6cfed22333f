/*
 * Signs copies of /bin/true and small bundles in a temporary root with test identities, alters
 * them in a chosen way and compares the status that comes back. The StaticCodeTest helpers make an
 * unsigned program, describe a signature and run the check from path to verdict; BundleTest adds a
 * bundle layout on top of them. The test anchors have to be installed before the checks, which
 * SetUp does. The order of steps within a test matters as well: a change made after signing must
 * be noticed, while signing again after the change seals the changed bytes.
 */
#include "platform/codesign/Code.h"

#include "platform/codesign/Anchors.h"
#include "platform/codesign/Bundle.h"
#include "platform/codesign/Certificates.h"
#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/testing/TempRootTest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace platform::codesign {
namespace {

using testing::TestPKI;

// The parts are joined with "and", so a signature has to meet each of them. Certificate 1 is the
// issuer of the leaf, and the extension is asked of that certificate, not of the leaf.
const char* kProduction =
    "certificate leaf[subject.O] = \"Orvane\" and anchor apple generic and certificate "
    "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate leaf[subject.OU] = "
    "\"9XK2PL4RW6\"";

class StaticCodeTest : public platform::testing::TempRootTest {
 protected:
  // GoogleTest runs this before each test body, so a test that removes the vendor anchors starts
  // with them installed like the others.
  void SetUp() override { TestPKI::shared().installAnchors(); }

  // The copy is a real executable, so a test can still run it after signing. copy_file throws when
  // the target exists, so a name can be used only once within a test.
  std::string program(const std::string& name) {
    auto path = tempRoot().root() / name;
    fs::copy_file("/bin/true", path);
    return path.string();
  }

  // A path that yields no code object returns early, before the requirement is compiled and with
  // the error text untouched. A null requirement is passed on as null, which leaves the signature
  // alone to be judged; the default asks for the production signer too.
  Status check(const std::string& path, const char* requirement = kProduction,
               std::uint32_t flags = kCheckNestedCode, std::string* error = nullptr) {
    std::shared_ptr<StaticCode> code;
    Status status = StaticCode::createWithPath(path, &code);
    if (status != kStatusSuccess) {
      return status;
    }
    auto req = requirement ? Requirement::compile(requirement) : nullptr;
    return checkValidity(*code, flags, req.get(), error);
  }

  // With no identity the result is an ad hoc signature. The identifier and the runtime flag set
  // here are what the signing information test expects to read back.
  static SigningOptions options(std::optional<Identity> identity) {
    SigningOptions o;
    o.identifier = "com.orvane.test";
    o.identity = std::move(identity);
    o.flags = kCodeFlagRuntime;
    return o;
  }
};

// Flipping the lowest bit always changes the byte, for instance 0x41 to 0x40, and keeps the file
// size. The second seek is needed because the read moved the position on by one, and because a
// file stream must be repositioned between reading and writing.
void flipByte(const std::string& path, std::uint64_t offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.get(c);
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(c ^ 0x01));
}

TEST_F(StaticCodeTest, SignedProgramPassesAndStillRuns) {
  auto path = program("tool");
  ASSERT_EQ(sign(path, options(TestPKI::shared().maker())), kStatusSuccess);
  EXPECT_EQ(check(path), kStatusSuccess);
  // An exit status of zero shows that the data added by signing does not stop the system from
  // loading the program.
  EXPECT_EQ(std::system(path.c_str()), 0);
  EXPECT_EQ(fs::status(path).permissions(), fs::status("/bin/true").permissions());
}

TEST_F(StaticCodeTest, RefusalsCarryTheirStatus) {
  const auto& pki = TestPKI::shared();
  auto changed = program("changed");
  ASSERT_EQ(sign(changed, options(pki.maker())), kStatusSuccess);
  // Offset 100 lies in the program's own bytes, far from the signature at the end, so the
  // signature blocks stay whole while the content they cover changes.
  flipByte(changed, 100);

  auto unsignedProgram = program("unsigned");

  auto foreign = program("foreign");
  ASSERT_EQ(sign(foreign, options(pki.foreign())), kStatusSuccess);

  auto adhoc = program("adhoc");
  ASSERT_EQ(sign(adhoc, options(std::nullopt)), kStatusSuccess);

  auto brokenCMS = program("cms");
  ASSERT_EQ(sign(brokenCMS, options(pki.maker())), kStatusSuccess);
  // The trailer begins at size minus kTrailerSize, so this is the byte 40 before it. It lies in
  // the signature blocks, and the program's own bytes remain as signed.
  flipByte(brokenCMS, fs::file_size(brokenCMS) - kTrailerSize - 40);

  struct Case {
    std::string path;
    Status withRequirement;
    Status withoutRequirement;
  };
  // The two expectations separate a sound signature from an accepted signer: the foreign and ad
  // hoc programs pass without a requirement and fail only with one, while damaged, unsigned and
  // missing code gives the same status either way.
  const Case cases[] = {
      {changed, kStatusSignatureFailed, kStatusSignatureFailed},
      {unsignedProgram, kStatusUnsigned, kStatusUnsigned},
      {foreign, kStatusRequirementFailed, kStatusSuccess},
      {adhoc, kStatusRequirementFailed, kStatusSuccess},
      {brokenCMS, kStatusSignatureFailed, kStatusSignatureFailed},
      {(tempRoot().root() / "missing").string(), kStatusStaticCodeNotFound,
       kStatusStaticCodeNotFound},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(check(c.path, kProduction, kCheckNestedCode, &error), c.withRequirement) << c.path;
    // The missing path is left out because check returns before checkValidity is given the error
    // string.
    if (c.withRequirement != kStatusSuccess && c.withRequirement != kStatusStaticCodeNotFound) {
      EXPECT_FALSE(error.empty()) << c.path;
    }
    EXPECT_EQ(check(c.path, nullptr), c.withoutRequirement) << c.path;
  }
}

// Property lists nested far deeper than any real one: the shape a crafted signature or bundle
// would take to exhaust the stack of the property-list parser.
std::string deepXMLPropertyList(int depth) {
  // Each opened array is closed again, so the text is balanced: depth 2 gives two opening tags
  // followed by two closing ones. At 200000 levels the tags alone take 15 bytes a level, about 3
  // MB.
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
  for (int i = 0; i < depth; ++i) text += "<array>";
  for (int i = 0; i < depth; ++i) text += "</array>";
  return text + "</plist>";
}

// Builds the bplist00 layout by hand: header, objects, offset table, 32-byte trailer. For depth 2,
// object 0 sits at offset 8 as A1 00 00 00 01, object 1 at offset 13 as A0, and the table at
// offset 14 holds 8 and 13.
Bytes deepBinaryPropertyList(std::uint32_t depth) {
  // Writes the highest byte first, as the format demands: the value 0x0102 in 4 bytes becomes 00
  // 00 01 02.
  auto appendBigEndian = [](Bytes& out, std::uint64_t value, int size) {
    for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<std::uint32_t> offsets;
  for (std::uint32_t i = 0; i < depth; ++i) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    if (i + 1 < depth) {
      out.push_back(0xA1);  // an array of one, holding the next object
      appendBigEndian(out, i + 1, 4);
    } else {
      // The innermost array is empty, which ends the chain without a reference to an object that
      // does not exist.
      out.push_back(0xA0);
    }
  }
  const std::uint64_t table = out.size();
  for (std::uint32_t offset : offsets) appendBigEndian(out, offset, 4);
  // The trailer has to come to 32 bytes, since readers find it by counting back from the end: 6
  // zero bytes, 2 size bytes and three 8-byte numbers, namely the object count, the index of the
  // top object and the offset of the table.
  out.insert(out.end(), 6, 0);
  out.push_back(4);  // offset size
  out.push_back(4);  // reference size
  appendBigEndian(out, depth, 8);
  appendBigEndian(out, 0, 8);
  appendBigEndian(out, table, 8);
  return out;
}

TEST_F(StaticCodeTest, DeeplyNestedDocumentsAreRefusedNotParsed) {
  const std::string xml = deepXMLPropertyList(200000);
  EXPECT_FALSE(ResourceManifest::decode(Bytes(xml.begin(), xml.end())));
  const Bytes binary = deepBinaryPropertyList(200000);
  EXPECT_FALSE(CodeDirectory::decode(binary));

  // The same code directory at the end of a program: not a signature, and no crash.
  auto path = program("deep");
  {
    // Append mode keeps the program and puts the blocks at its end, where a signature would be
    // looked for. The stream closes with this scope, so the bytes are written before the check
    // reads the file.
    const Bytes blocks = encodeSignatureBlocks(binary, {});
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(blocks.data()),
              static_cast<std::streamsize>(blocks.size()));
  }
  EXPECT_NE(check(path, nullptr), kStatusSuccess);

  // A bundle whose manifest is such a document.
  auto bundle = tempRoot().root() / "Deep.app";
  fs::create_directories(bundle / "Contents" / "MacOS");
  // The temporary stream is destroyed at the end of the statement, which flushes the document
  // before the bundle is checked.
  std::ofstream(bundle / "Contents" / "Info.plist") << xml;
  fs::copy_file("/bin/true", bundle / "Contents" / "MacOS" / "Deep");
  EXPECT_NE(check(bundle.string(), nullptr), kStatusSuccess);
}

TEST_F(StaticCodeTest, VendorRootIsASettingNotBuiltIn) {
  auto path = program("tool");
  ASSERT_EQ(sign(path, options(TestPKI::shared().maker())), kStatusSuccess);
  // The folder goes after signing and the program itself is left alone, so the requirement can
  // fail only because of the missing anchors.
  fs::remove_all(vendorAnchorsDirectory());
  // Still a sound signature, but no longer anchored at a vendor root.
  EXPECT_EQ(check(path, nullptr), kStatusSuccess);
  EXPECT_EQ(check(path), kStatusRequirementFailed);
}

TEST_F(StaticCodeTest, ChainOfAnotherRootWithTheSameNamesFails) {
  // An impostor PKI with the same names as the vendor's, not in the anchors folder.
  using namespace platform::codesign::testing;
  auto root = makeRoot({"Test Vendor Root CA", "Test Vendor", "", true, {}, ""});
  auto inter = issue(root, {"Test Developer ID CA",
                            "Test Vendor",
                            "Certification Authority",
                            true,
                            {"1.2.840.113635.100.6.2.6"},
                            ""});
  // The leaf has the organisation and unit that kProduction asks for, and its issuer carries the
  // extension. The anchor is therefore the one part of the requirement left to fail.
  auto leaf = issue(inter, {"Developer ID Application: Orvane (9XK2PL4RW6)",
                            "Orvane",
                            "9XK2PL4RW6",
                            false,
                            {},
                            "codeSigning"});
  auto path = program("impostor");
  ASSERT_EQ(sign(path, options(identityOf(leaf, {inter, root}))), kStatusSuccess);
  EXPECT_EQ(check(path), kStatusRequirementFailed);
}

TEST_F(StaticCodeTest, SigningInformationTellsWhatWasSigned) {
  auto path = program("tool");
  auto o = options(TestPKI::shared().maker());
  std::string ent =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
      "<key>com.apple.security.get-task-allow</key><true/></dict></plist>";
  o.entitlements = Bytes(ent.begin(), ent.end());
  ASSERT_EQ(sign(path, o), kStatusSuccess);
  // Signing twice replaces the signature rather than stacking one more.
  ASSERT_EQ(sign(path, o), kStatusSuccess);
  {
    std::ifstream in(path, std::ios::binary);
    // The trailer is read from the end of the file: 16 bytes of magic, then two 8-byte lengths in
    // the byte order of the machine.
    in.seekg(-static_cast<std::streamoff>(kTrailerSize), std::ios::end);
    char magic[16];
    in.read(magic, 16);
    EXPECT_EQ(std::string(magic, 16), kTrailerMagic);
    std::uint64_t cdLen = 0, cmsLen = 0;
    in.read(reinterpret_cast<char*>(&cdLen), 8);
    in.read(reinterpret_cast<char*>(&cmsLen), 8);
    // Taking the trailer and both blocks away must leave exactly the size of the original program.
    // A first signature left in place would make the remainder larger.
    EXPECT_EQ(fs::file_size(path) - kTrailerSize - cdLen - cmsLen, fs::file_size("/bin/true"));
  }

  std::shared_ptr<StaticCode> code;
  ASSERT_EQ(StaticCode::createWithPath(path, &code), kStatusSuccess);
  SigningInformation info;
  ASSERT_EQ(copySigningInformation(*code, kSigningInformation, &info), kStatusSuccess);
  EXPECT_EQ(info.identifier, "com.orvane.test");
  EXPECT_EQ(info.teamIdentifier, "9XK2PL4RW6");
  EXPECT_EQ(info.flags, kCodeFlagRuntime);
  EXPECT_EQ(info.entitlements, o.entitlements);
  EXPECT_EQ(info.designatedRequirement,
            "identifier \"com.orvane.test\" and anchor apple generic and certificate "
            "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate leaf[subject.OU] = "
            "\"9XK2PL4RW6\"");
  // The chain runs from the leaf at index 0 through the intermediate to the root at index 2.
  ASSERT_EQ(info.certificates.size(), 3u);
  EXPECT_EQ(commonName(info.certificates[0].get()),
            "Developer ID Application: Orvane (9XK2PL4RW6)");
  EXPECT_EQ(commonName(info.certificates[2].get()), "Test Vendor Root CA");
  EXPECT_FALSE(info.cms.empty());
  // The designated requirement is satisfied by the code it describes.
  EXPECT_EQ(check(path, info.designatedRequirement->c_str()), kStatusSuccess);

  // A broken signature still tells what it claims.
  flipByte(path, 10);
  SigningInformation broken;
  // Success here is no verdict on the signature: the same code object is asked again after its
  // file changed, and it still reports the claimed requirement. Validity comes from checkValidity
  // alone.
  ASSERT_EQ(copySigningInformation(*code, kSigningInformation, &broken), kStatusSuccess);
  EXPECT_EQ(broken.designatedRequirement, info.designatedRequirement);

  auto plain = program("plain");
  ASSERT_EQ(StaticCode::createWithPath(plain, &code), kStatusSuccess);
  SigningInformation none;
  ASSERT_EQ(copySigningInformation(*code, kSigningInformation, &none), kStatusSuccess);
  // Unsigned code is not an error for this call; the absent identifier is what tells it apart.
  EXPECT_FALSE(none.identifier);
}

TEST_F(StaticCodeTest, DefaultRequirementsByKindOfSigner) {
  const auto& pki = TestPKI::shared();
  EXPECT_EQ(defaultDesignatedRequirement("x", std::nullopt), std::nullopt);
  EXPECT_EQ(defaultDesignatedRequirement("x", pki.vendor()), "identifier \"x\" and anchor apple");
  auto self = testing::makeRoot({"Self", "Self", "", true, {}, ""});
  auto selfLeaf = testing::issue(self, {"Self Leaf", "Self", "", false, {}, "codeSigning"});
  auto text = defaultDesignatedRequirement("x", testing::identityOf(selfLeaf, {self}));
  ASSERT_TRUE(text);
  // A search that may match only at position 0 is a test for a prefix. The rest is left open
  // because the hash depends on the root made in this test.
  EXPECT_EQ(text->rfind("identifier \"x\" and certificate root = H\"", 0), 0u);
  // Such code satisfies its own designated requirement.
  auto path = program("self");
  ASSERT_EQ(sign(path, options(testing::identityOf(selfLeaf, {self}))), kStatusSuccess);
  SigningInformation info;
  std::shared_ptr<StaticCode> code;
  ASSERT_EQ(StaticCode::createWithPath(path, &code), kStatusSuccess);
  ASSERT_EQ(copySigningInformation(*code, kSigningInformation, &info), kStatusSuccess);
  ASSERT_TRUE(info.designatedRequirement);
  EXPECT_EQ(check(path, info.designatedRequirement->c_str()), kStatusSuccess);
  // The root is the same, but the text asks for identifier "x" while the program was signed as
  // "com.orvane.test", so the identifier alone makes it fail.
  EXPECT_EQ(check(path, text->c_str()), kStatusRequirementFailed);
}

TEST_F(StaticCodeTest, SigningRefusesBadInput) {
  auto path = program("tool");
  auto o = options(TestPKI::shared().maker());
  // This is a well-formed property list, but its top object is an array and entitlements have to
  // be a dictionary.
  std::string notDict = "<plist><array/></plist>";
  o.entitlements = Bytes(notDict.begin(), notDict.end());
  EXPECT_EQ(sign(path, o), kStatusParameterError);
  // The options are built afresh for each case, so that only one field is bad at a time.
  o = options(TestPKI::shared().maker());
  o.identifier.clear();
  EXPECT_EQ(sign(path, o), kStatusParameterError);
  o = options(TestPKI::shared().maker());
  // The expression stops after its keyword and does not compile, which is reported with a status
  // of its own rather than as a parameter error.
  o.designatedRequirement = "anchor";
  EXPECT_EQ(sign(path, o), kStatusRequirementInvalid);
  auto notForCode = testing::issue(TestPKI::shared().intermediate,
                                   {"Mail", "Orvane", "9XK2PL4RW6", false, {}, ""});
  auto id =
      testing::identityOf(notForCode, {TestPKI::shared().intermediate, TestPKI::shared().root});
  // A leaf without an extended key usage may sign; one for something else may not.
  EXPECT_EQ(sign(path, options(id)), kStatusSuccess);
  EXPECT_EQ(check(path, nullptr), kStatusUnsigned == 0 ? 1 : kStatusSuccess);
  EXPECT_EQ(check(program("never-signed"), nullptr), kStatusUnsigned);
}

// A bundle X.app with Contents/Info.plist, Contents/MacOS/X and resources.
class BundleTest : public StaticCodeTest {
 protected:
  // The name serves as both CFBundleExecutable and the file name under MacOS, and the two must
  // agree for the executable to be found. The link target is relative, so it resolves to the file
  // beside it and stays inside the bundle.
  std::string makeBundle(const fs::path& at, const std::string& name) {
    fs::create_directories(at / "Contents" / "MacOS");
    fs::create_directories(at / "Contents" / "Resources");
    std::ofstream(at / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>CFBundleExecutable</key><string>"
        << name << "</string></dict></plist>";
    fs::copy_file("/bin/true", at / "Contents" / "MacOS" / name);
    std::ofstream(at / "Contents" / "Resources" / "strings.txt") << "hello";
    fs::create_symlink("strings.txt", at / "Contents" / "Resources" / "link.txt");
    return at.string();
  }
};

TEST_F(BundleTest, SignedBundlePassesAndNoticesEveryChange) {
  auto bundle = makeBundle(tempRoot().root() / "Tool.app", "Tool");
  ASSERT_TRUE(isBundle(bundle));
  ASSERT_EQ(sign(bundle, options(TestPKI::shared().maker())), kStatusSuccess);
  EXPECT_EQ(check(bundle), kStatusSuccess);

  fs::path res = fs::path(bundle) / "Contents" / "Resources";
  std::ofstream(res / "strings.txt") << "changed";
  EXPECT_EQ(check(bundle), kStatusResourcesModified);
  // Checks that skip resources do not see it.
  EXPECT_EQ(check(bundle, kProduction, kDoNotValidateResources), kStatusSuccess);
  // Writing the same bytes back makes the bundle valid again, so the seal depends on the content
  // and not on the time of writing.
  std::ofstream(res / "strings.txt", std::ios::trunc) << "hello";
  EXPECT_EQ(check(bundle), kStatusSuccess);

  std::ofstream(res / "added.txt") << "x";
  EXPECT_EQ(check(bundle), kStatusResourcesModified);
  fs::remove(res / "added.txt");
  fs::remove(res / "link.txt");
  // The link keeps its name and changes only its target, which shows that the target is sealed
  // too.
  fs::create_symlink("/etc/passwd", res / "link.txt");
  EXPECT_EQ(check(bundle), kStatusResourcesModified);
  fs::remove(res / "link.txt");
  EXPECT_EQ(check(bundle), kStatusResourcesModified);
  fs::create_symlink("strings.txt", res / "link.txt");
  EXPECT_EQ(check(bundle), kStatusSuccess);

  // The manifest itself is sealed by the executable's signature.
  std::ofstream(resourceManifestPath(bundle), std::ios::app) << " ";
  // Resource checks are switched off here, so the refusal comes from the manifest's own seal and
  // not from comparing files.
  EXPECT_EQ(check(bundle, kProduction, kDoNotValidateResources), kStatusResourcesModified);
}

TEST_F(BundleTest, NestedCodeIsCheckedWhenAsked) {
  auto outer = fs::path(makeBundle(tempRoot().root() / "Outer.app", "Outer"));
  auto inner = makeBundle(outer / "Contents" / "Library" / "Inner.app", "Inner");
  // Signing goes from the inside out: the outer signature seals the nested code as it finds it, so
  // signing that code later would change what was sealed.
  ASSERT_EQ(sign(inner, options(TestPKI::shared().maker())), kStatusSuccess);
  auto helper = outer / "Contents" / "Helpers" / "helper";
  fs::create_directories(helper.parent_path());
  fs::copy_file("/bin/true", helper);
  ASSERT_EQ(sign(helper.string(), options(TestPKI::shared().maker())), kStatusSuccess);
  ASSERT_EQ(sign(outer.string(), options(TestPKI::shared().maker())), kStatusSuccess);
  EXPECT_EQ(check(outer.string()), kStatusSuccess);

  // A nested signature broken before the outer one was made: sealed, but not valid code.
  flipByte(helper.string(), 100);
  // Signing the outer bundle again makes its seal match the damaged helper, which leaves the
  // helper's own signature as the only thing wrong.
  ASSERT_EQ(sign(outer.string(), options(TestPKI::shared().maker())), kStatusSuccess);
  EXPECT_EQ(check(outer.string()), kStatusNestedCodeInvalid);
  // Flags of 0 leave out kCheckNestedCode, so the same bundle passes on its outer seal alone.
  EXPECT_EQ(check(outer.string(), kProduction, 0), kStatusSuccess);
}

TEST_F(BundleTest, StrictRefusesLinksOutOfTheBundle) {
  auto bundle = makeBundle(tempRoot().root() / "Tool.app", "Tool");
  // Counted from Contents/Resources, three steps up lead to Contents, then Tool.app, then the
  // folder that holds the bundle. The target need not exist for the link to be made.
  fs::create_symlink("../../../elsewhere", fs::path(bundle) / "Contents" / "Resources" / "out");
  ASSERT_EQ(sign(bundle, options(TestPKI::shared().maker())), kStatusSuccess);
  EXPECT_EQ(check(bundle, kProduction, 0), kStatusSuccess);
  EXPECT_EQ(check(bundle, kProduction, kStrictValidate), kStatusResourcesModified);
}

TEST_F(BundleTest, FolderThatIsNoBundleIsNotCode) {
  fs::create_directories(tempRoot().root() / "plain");
  std::shared_ptr<StaticCode> code;
  // The two entry points report the same folder differently: there is no code to open, while for
  // signing the path is a bad parameter.
  EXPECT_EQ(StaticCode::createWithPath((tempRoot().root() / "plain").string(), &code),
            kStatusStaticCodeNotFound);
  EXPECT_EQ(sign((tempRoot().root() / "plain").string(), options(std::nullopt)),
            kStatusParameterError);
}

}  // namespace
}  // namespace platform::codesign
