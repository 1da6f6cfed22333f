/*
 * Compiles requirement texts and evaluates them against contexts filled in by hand, so the
 * language is tested without signing or running anything. A context carries an identifier, a chain
 * with the leaf first, and a flag for the vendor root that the tests state instead of having it
 * verified. A text that does not compile gives null and an error message, while a compiled one
 * that asks for something the chain lacks is simply false. The later tests cover the bounds on
 * nesting and size and the text a requirement keeps.
 */
#include "platform/codesign/Requirement.h"

#include "platform/codesign/Certificates.h"
#include "platform/codesign/testing/TestPKI.h"

#include <gtest/gtest.h>

namespace platform::codesign {
namespace {

using testing::TestPKI;

const std::string kProduction =
    "certificate leaf[subject.O] = \"Orvane\" and anchor apple generic and certificate "
    "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate leaf[subject.OU] = "
    "\"9XK2PL4RW6\"";
// Differs from kProduction in the extension's last arc, 1 instead of 6, and in the order of its
// clauses. The test intermediate satisfies kProduction's, so the maker's chain passes one text and
// fails the other.
const std::string kDeveloper =
    "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.1] /* exists */ and "
    "certificate leaf[subject.OU] = \"9XK2PL4RW6\" and certificate leaf[subject.O] = \"Orvane\"";

// The cdHash stays empty; a test that needs one sets it afterwards.
RequirementContext contextOf(const Identity& identity, bool anchored) {
  RequirementContext ctx;
  ctx.identifier = "com.orvane.test";
  ctx.chain = identity.chain;
  ctx.anchoredAtVendorRoot = anchored;
  return ctx;
}

TEST(Requirement, ProductTextsAgainstCertificatesMadeHere) {
  const auto& pki = TestPKI::shared();
  struct Case {
    const char* name;
    std::string text;
    RequirementContext ctx;
    bool expected;
  };
  // With no chain, the certificate and anchor clauses have nothing to match, even though the
  // identifier is the usual one.
  RequirementContext adhoc;
  adhoc.identifier = "com.orvane.test";
  // The chains have three certificates: leaf 0, intermediate 1, root 2. Slot -1 is the root, so -2
  // is index 3 - 2 = 1, the intermediate with the extension; slot 5 lies past the end and makes
  // its clause false, not an error.
  const Case cases[] = {
      {"maker passes production", kProduction, contextOf(pki.maker(), true), true},
      {"maker off the vendor root fails", kProduction, contextOf(pki.maker(), false), false},
      {"other team fails production", kProduction, contextOf(pki.foreign(), true), false},
      {"vendor's own code fails production", kProduction, contextOf(pki.vendor(), true), false},
      {"ad hoc fails production", kProduction, adhoc, false},
      {"developer text needs its own extension", kDeveloper, contextOf(pki.maker(), true), false},
      {"maker is generic", "anchor apple generic", contextOf(pki.maker(), true), true},
      {"maker is not the vendor", "anchor apple", contextOf(pki.maker(), true), false},
      {"vendor's own code is the vendor", "anchor apple", contextOf(pki.vendor(), true), true},
      {"vendor code unanchored", "anchor apple", contextOf(pki.vendor(), false), false},
      {"identifier", "identifier \"com.orvane.test\"", contextOf(pki.maker(), true), true},
      {"identifier with =", "identifier = com.orvane.test", contextOf(pki.maker(), true), true},
      {"other identifier", "identifier \"com.orvane.other\"", contextOf(pki.maker(), true), false},
      {"or", "identifier x or certificate leaf[subject.OU] = \"ZZZ1111111\"",
       contextOf(pki.foreign(), false), true},
      {"not", "!anchor apple", contextOf(pki.maker(), true), true},
      {"parentheses",
       "(identifier x or anchor apple generic) and certificate root[subject.O] = "
       "\"Test Vendor\"",
       contextOf(pki.maker(), true), true},
      {"negative slot counts from the root", "certificate -2[field.1.2.840.113635.100.6.2.6]",
       contextOf(pki.maker(), true), true},
      {"slot past the chain", "certificate 5[subject.O] = \"Orvane\"", contextOf(pki.maker(), true),
       false},
      {"subject exists", "certificate leaf[subject.CN] exists", contextOf(pki.maker(), true), true},
  };
  for (const auto& c : cases) {
    std::string error;
    auto req = Requirement::compile(c.text, &error);
    // An assertion, because a null requirement would be dereferenced on the next line. A wrong
    // result is merely recorded, so the remaining cases still run.
    ASSERT_TRUE(req) << c.name << ": " << error;
    EXPECT_EQ(req->evaluate(c.ctx), c.expected) << c.name;
  }
}

TEST(Requirement, CertificateHashAndCDHash) {
  const auto& pki = TestPKI::shared();
  auto rootHash = certificateSHA1(pki.root.certificate.get());
  std::string hex;
  // Two lower-case digits per byte; the third char of buf holds the terminating null.
  for (auto b : rootHash) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  // Not anchored on purpose: a hash names one certificate exactly and needs no vendor root. The
  // same hash must match in the root slot and fail in the leaf slot.
  auto ctx = contextOf(pki.maker(), false);
  EXPECT_TRUE(Requirement::compile("certificate root = H\"" + hex + "\"")->evaluate(ctx));
  EXPECT_FALSE(Requirement::compile("certificate leaf = H\"" + hex + "\"")->evaluate(ctx));
  // "ABcd" equals these two bytes because the case of hex digits does not matter; "abce" differs
  // in the last byte.
  ctx.cdHash = {0xab, 0xcd};
  EXPECT_TRUE(Requirement::compile("cdhash H\"ABcd\"")->evaluate(ctx));
  EXPECT_FALSE(Requirement::compile("cdhash H\"abce\"")->evaluate(ctx));
}

TEST(Requirement, MalformedTextsDoNotCompile) {
  // Besides cut-off texts, these hold unknown names in a valid shape, an extension compared with a
  // value, a hash of three digits, which is no whole number of bytes, and words left over after a
  // complete requirement.
  const char* texts[] = {
      "",
      "anchor",
      "anchor trusted",
      "identifier",
      "identifier \"unterminated",
      "certificate leaf[subject.O] = ",
      "certificate leaf[subject.NOSUCH] = \"x\"",
      "certificate leaf[issuer.O] = \"x\"",
      "certificate middle[subject.O] = \"x\"",
      "certificate 1[field.1.2.840.113635.100.6.2.6] = \"x\"",
      "anchor apple generic and",
      "(anchor apple",
      "anchor apple /* open comment",
      "cdhash H\"abc\"",
      "info [x] = y",
      "anchor apple generic ; rm",
  };
  for (const char* text : texts) {
    std::string error;
    EXPECT_EQ(Requirement::compile(text, &error), nullptr) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// A signature may carry any text: one built to nest or chain without end is refused, not run
// until the stack gives out.
TEST(Requirement, TextsBeyondTheNestingAndSizeBoundsAreRefused) {
  auto repeat = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::string clause = "identifier \"com.orvane.a\"";
  // This text and the next are deep, at 100000 levels. The chain is long instead: 25 characters
  // for the first clause and 30 for each further one make 3,000,025.
  const std::string deepParentheses = repeat("(", 100000) + clause + repeat(")", 100000);
  const std::string deepNegation = repeat("! ", 100000) + clause;
  std::string longChain = clause;
  for (int i = 0; i < 100000; ++i) longChain += " and " + clause;
  for (const std::string& text : {deepParentheses, deepNegation, longChain}) {
    std::string error;
    // Cuts the text, since a failure would otherwise print up to three million characters.
    EXPECT_EQ(Requirement::compile(text, &error), nullptr) << text.substr(0, 40);
    EXPECT_FALSE(error.empty());
  }

  // Within the bounds, nesting and chains still compile and evaluate.
  RequirementContext context;
  context.identifier = "com.orvane.a";
  // 32 parentheses around 8 x 2 = 16 negations. Their number is even, so they cancel out and the
  // result is that of the clause, true.
  auto nested =
      Requirement::compile(repeat("(", 32) + repeat("! ! ", 8) + clause + repeat(")", 32));
  ASSERT_NE(nested, nullptr);
  EXPECT_TRUE(nested->evaluate(context));
  std::string chain = clause;
  // 501 clauses in 25 + 500 x 30 = 15,025 characters, still within the size bound.
  for (int i = 0; i < 500; ++i) chain += " and " + clause;
  auto chained = Requirement::compile(chain);
  ASSERT_NE(chained, nullptr);
  EXPECT_TRUE(chained->evaluate(context));
}

TEST(Requirement, KeepsItsText) {
  auto req = Requirement::compile("  " + kProduction + "\n");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->text(), kProduction);
}

}  // namespace
}  // namespace platform::codesign
