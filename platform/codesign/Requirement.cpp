/*
 * Compiles the text of a code requirement into a tree and evaluates that tree against facts about
 * a signature. The text is split into tokens, a recursive-descent parser turns them into nodes,
 * and eval walks the nodes with a RequirementContext. The tree holds nothing from a context, so
 * one compiled requirement can be evaluated against many. Syntax errors travel as ParseError from
 * the tokenizer or parser up to compile, which turns them into a null result and a message.
 */
#include "platform/codesign/Requirement.h"

#include "platform/codesign/Certificates.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <stdexcept>
#include <variant>

namespace platform::codesign {

// One struct serves all kinds, and `kind` decides which fields count. And and Or use both
// children, Not only `left`; the certificate tests use `slot`, with `hash`, or `name` and perhaps
// `value`, beside it. The rest keep their defaults.
struct Requirement::Node {
  enum class Kind {
    And,
    Or,
    Not,
    AnchorVendor,
    AnchorVendorGeneric,
    Identifier,
    CDHash,
    CertHash,
    CertSubject,
    CertField
  };
  Kind kind;
  std::shared_ptr<const Node> left, right;
  int slot = 0;
  std::string name;   // subject attribute or extension OID
  std::string value;  // expected text
  std::vector<std::uint8_t> hash;
  bool exists = false;  // a bracket test without comparison
};

namespace {

using Node = Requirement::Node;
using NodePtr = std::shared_ptr<const Node>;

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Tok { Word, String, Hash, LParen, RParen, LBracket, RBracket, Equals, Not, End };

struct Token {
  Tok type;
  std::string text;
};

bool isWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
         c == '*';
}

// The result always ends with an End token, which lets the parser peek without a bounds check.
std::vector<Token> tokenize(const std::string& s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      auto end = s.find("*/", i + 2);
      if (end == std::string::npos) {
        throw ParseError("unterminated comment");
      }
      i = end + 2;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      auto end = s.find('\n', i);
      i = end == std::string::npos ? s.size() : end + 1;
    } else if (c == '"') {
      std::string text;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        // A backslash takes the next character literally: \" gives a quote, and \n gives the
        // letter n, not a line break.
        if (s[i] == '\\' && i + 1 < s.size()) {
          text += s[i + 1];
          i += 2;
        } else if (s[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          text += s[i++];
        }
      }
      if (!closed) {
        throw ParseError("unterminated string");
      }
      out.push_back({Tok::String, text});
    } else if (c == 'H' && i + 1 < s.size() && s[i + 1] == '"') {
      // This test has to come before the one for words, because H is itself a word character. An H
      // without a quote right after it, as in Hello, falls through and is read as a word.
      auto end = s.find('"', i + 2);
      if (end == std::string::npos) {
        throw ParseError("unterminated hash");
      }
      out.push_back({Tok::Hash, s.substr(i + 2, end - i - 2)});
      i = end + 1;
    } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '=' || c == '!') {
      static const Tok kinds[] = {Tok::LParen,   Tok::RParen, Tok::LBracket,
                                  Tok::RBracket, Tok::Equals, Tok::Not};
      // The position in this text selects the entry in `kinds`, so both must keep the same order:
      // '[' is at index 2, which is LBracket.
      static constexpr std::string_view chars = "()[]=!";
      out.push_back({kinds[chars.find(c)], std::string(1, c)});
      ++i;
    } else if (isWordChar(c)) {
      std::size_t start = i;
      // Dots and hyphens belong to words, so field.1.2.3 and -1 are each a single token. A value
      // with spaces has to be quoted.
      while (i < s.size() && isWordChar(s[i])) {
        ++i;
      }
      out.push_back({Tok::Word, s.substr(start, i - start)});
    } else {
      throw ParseError(std::string("unexpected character '") + c + "'");
    }
  }
  out.push_back({Tok::End, ""});
  return out;
}

// Two digits of either case make a byte: "1f" gives 1 * 16 + 15 = 31. The number of bytes is not
// tied to a digest size here; a hash of another length just compares unequal in eval.
std::vector<std::uint8_t> parseHex(const std::string& hex) {
  if (hex.empty() || hex.size() % 2 != 0) {
    throw ParseError("malformed hash");
  }
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      throw ParseError("malformed hash");
    };
    bytes.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return bytes;
}

// Negative slots count from the end of the chain, so the root is found whatever the chain's
// length.
constexpr int kRootSlot = -1;

// Requirements are a handful of clauses; these bounds keep a crafted text in a signature from
// exhausting the stack of the parser, of evaluation or of the tree's destruction.
constexpr int kMaxNesting = 64;
// The nesting limit alone is not enough: "a or b or c" opens no parenthesis, yet each further
// operator makes the left side of the tree one level deeper, and eval recurses into it.
constexpr std::size_t kMaxOperators = 1024;

// Precedence follows from which method calls which: parseOr calls parseAnd, which calls
// parseUnary, so "or" binds loosest and "!" tightest. The position and both counters are not
// reset, so a parser serves for one text.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  NodePtr parse() {
    auto node = parseOr();
    // Without this check, text left over after a complete expression would be ignored, and "anchor
    // apple foo" would pass as "anchor apple".
    if (peek().type != Tok::End) {
      throw ParseError("unexpected '" + peek().text + "'");
    }
    return node;
  }

 private:
  const Token& peek() const { return tokens_[pos_]; }
  // Stays on the End token instead of stepping past it, so peek remains in range after a value is
  // missing at the end.
  Token next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
  bool acceptWord(const char* word) {
    // The type is compared as well, so a quoted "or" is a value and not an operator.
    if (peek().type == Tok::Word && peek().text == word) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect(Tok type, const char* what) {
    if (peek().type != type) {
      throw ParseError(std::string("expected ") + what);
    }
    ++pos_;
  }

  // Not nodes are made here too, with a null right side, so that they count against the same
  // limit.
  NodePtr binary(Node::Kind kind, NodePtr l, NodePtr r) {
    if (++operators_ > kMaxOperators) {
      throw ParseError("too many operators");
    }
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->left = std::move(l);
    n->right = std::move(r);
    return n;
  }

  NodePtr parseOr() {
    auto node = parseAnd();
    // Chains group to the left: "a or b or c" becomes Or(Or(a, b), c).
    while (acceptWord("or")) {
      node = binary(Node::Kind::Or, node, parseAnd());
    }
    return node;
  }

  // Binds tighter than "or": "a or b and c" becomes Or(a, And(b, c)).
  NodePtr parseAnd() {
    auto node = parseUnary();
    while (acceptWord("and")) {
      node = binary(Node::Kind::And, node, parseUnary());
    }
    return node;
  }

  NodePtr parseUnary() {
    if (peek().type != Tok::Not && peek().type != Tok::LParen) {
      return parsePrimary();
    }
    // Counts what is open at the moment, since the counter drops again on the way out; groups
    // standing side by side do not add up. A throw leaves it raised, which does no harm because
    // compile drops the parser.
    if (++nesting_ > kMaxNesting) {
      throw ParseError("nested too deeply");
    }
    NodePtr node;
    if (peek().type == Tok::Not) {
      ++pos_;
      // The operand is a unary expression, so "!a and b" means (!a) and b.
      node = binary(Node::Kind::Not, parseUnary(), nullptr);
    } else {
      ++pos_;
      node = parseOr();
      expect(Tok::RParen, "')'");
    }
    --nesting_;
    return node;
  }

  std::string parseValue() {
    Token t = next();
    if (t.type == Tok::String || t.type == Tok::Word) {
      return t.text;
    }
    throw ParseError("expected a value");
  }

  // Numbers count from the leaf at 0, and negative ones from the end, so "-2" names the
  // certificate before the last.
  int parseSlot() {
    Token t = next();
    if (t.type != Tok::Word) {
      throw ParseError("expected a certificate slot");
    }
    if (t.text == "leaf") return 0;
    if (t.text == "root" || t.text == "anchor") return kRootSlot;
    try {
      std::size_t used = 0;
      int n = std::stoi(t.text, &used);
      // The whole word must be a number: for "1x" stoi reads 1 but uses one character of two, so
      // the slot is refused. Text that is no number, or is out of range, makes stoi throw and ends
      // in the same error.
      if (used == t.text.size()) {
        return n;
      }
    } catch (const std::exception&) {
    }
    throw ParseError("bad certificate slot '" + t.text + "'");
  }

  NodePtr parsePrimary() {
    auto n = std::make_shared<Node>();
    if (acceptWord("anchor")) {
      if (!acceptWord("apple")) {
        throw ParseError("only 'anchor apple' and 'anchor apple generic' are supported");
      }
      // "generic" is taken here if present; left in place, it would fail as unexpected text after
      // the clause.
      n->kind = acceptWord("generic") ? Node::Kind::AnchorVendorGeneric : Node::Kind::AnchorVendor;
      return n;
    }
    if (acceptWord("identifier")) {
      if (peek().type == Tok::Equals) {
        ++pos_;
      }
      n->kind = Node::Kind::Identifier;
      n->value = parseValue();
      return n;
    }
    if (acceptWord("cdhash")) {
      Token t = next();
      if (t.type != Tok::Hash) {
        throw ParseError("expected H\"...\" after cdhash");
      }
      n->kind = Node::Kind::CDHash;
      n->hash = parseHex(t.text);
      return n;
    }
    if (acceptWord("certificate") || acceptWord("cert")) {
      n->slot = parseSlot();
      if (peek().type == Tok::Equals) {
        ++pos_;
        Token t = next();
        if (t.type != Tok::Hash) {
          throw ParseError("expected H\"...\" after certificate =");
        }
        n->kind = Node::Kind::CertHash;
        n->hash = parseHex(t.text);
        return n;
      }
      expect(Tok::LBracket, "'['");
      Token field = next();
      if (field.type != Tok::Word) {
        throw ParseError("expected a certificate field");
      }
      expect(Tok::RBracket, "']'");
      if (field.text.rfind("subject.", 0) == 0) {
        n->kind = Node::Kind::CertSubject;
        n->name = field.text.substr(8);
        // The object is made only to test the name, so that an unknown attribute fails at compile
        // time and not as a silent mismatch later. The 0 admits names such as OU as well as dotted
        // numbers; the 1 in the extension branch admits dotted numbers only.
        ASN1_OBJECT* obj = OBJ_txt2obj(n->name.c_str(), 0);
        if (!obj) {
          throw ParseError("unknown subject attribute '" + n->name + "'");
        }
        ASN1_OBJECT_free(obj);
      } else if (field.text.rfind("field.", 0) == 0) {
        n->kind = Node::Kind::CertField;
        n->name = field.text.substr(6);
        ASN1_OBJECT* obj = OBJ_txt2obj(n->name.c_str(), 1);
        if (!obj) {
          throw ParseError("malformed OID '" + n->name + "'");
        }
        ASN1_OBJECT_free(obj);
      } else {
        throw ParseError("unsupported certificate field '" + field.text + "'");
      }
      // A bracket with nothing after it means the same as one followed by "exists".
      if (acceptWord("exists")) {
        n->exists = true;
      } else if (peek().type == Tok::Equals) {
        if (n->kind == Node::Kind::CertField) {
          throw ParseError("only the existence of an extension can be tested");
        }
        ++pos_;
        n->value = parseValue();
      } else {
        n->exists = true;
      }
      return n;
    }
    throw ParseError(peek().type == Tok::End ? std::string("unexpected end of requirement")
                                             : "unexpected '" + peek().text + "'");
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int nesting_ = 0;
  std::size_t operators_ = 0;
};

// With a chain of three, slot -1 gives index 3 - 1 = 2, while slots 3 and -4 fall outside and give
// null. The pointer is borrowed from the context's chain.
const X509* certificateAt(const RequirementContext& ctx, int slot) {
  int count = static_cast<int>(ctx.chain.size());
  int index = slot >= 0 ? slot : count + slot;
  if (index < 0 || index >= count) {
    return nullptr;
  }
  return ctx.chain[static_cast<std::size_t>(index)].get();
}

// The vendor's own code: anchored at a vendor root, with no developer-program certificate in
// the chain.
bool isVendorOwnChain(const RequirementContext& ctx) {
  if (!ctx.anchoredAtVendorRoot) {
    return false;
  }
  for (const auto& cert : ctx.chain) {
    int count = X509_get_ext_count(cert.get());
    for (int i = 0; i < count; ++i) {
      char oid[128];
      // The last argument asks for the dotted form even where OpenSSL knows a name for the object,
      // because the prefix is compared as text.
      OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(X509_get_ext(cert.get(), i)), 1);
      if (std::string(oid).rfind(kDeveloperProgramOIDPrefix, 0) == 0) {
        return false;
      }
    }
  }
  return true;
}

// Missing data makes a test false and is not an error, so a negated test on a certificate that the
// chain lacks is true. The recursion is bounded by the parser's limits on nesting and operators.
bool eval(const Node& n, const RequirementContext& ctx) {
  switch (n.kind) {
    case Node::Kind::And:
      return eval(*n.left, ctx) && eval(*n.right, ctx);
    case Node::Kind::Or:
      return eval(*n.left, ctx) || eval(*n.right, ctx);
    case Node::Kind::Not:
      return !eval(*n.left, ctx);
    case Node::Kind::AnchorVendor:
      return isVendorOwnChain(ctx);
    case Node::Kind::AnchorVendorGeneric:
      return ctx.anchoredAtVendorRoot;
    case Node::Kind::Identifier:
      return ctx.identifier && *ctx.identifier == n.value;
    case Node::Kind::CDHash:
      return !ctx.cdHash.empty() && ctx.cdHash == n.hash;
    case Node::Kind::CertHash: {
      const X509* cert = certificateAt(ctx, n.slot);
      return cert && certificateSHA1(cert) == n.hash;
    }
    case Node::Kind::CertSubject: {
      const X509* cert = certificateAt(ctx, n.slot);
      if (!cert) {
        return false;
      }
      auto values = subjectValues(cert, n.name);
      if (n.exists) {
        return !values.empty();
      }
      // A subject may carry an attribute several times, and one equal value is enough. The
      // comparison is exact, so a '*' in the expected text stands for itself.
      for (const auto& v : values) {
        if (v == n.value) {
          return true;
        }
      }
      return false;
    }
    case Node::Kind::CertField: {
      const X509* cert = certificateAt(ctx, n.slot);
      return cert && hasExtension(cert, n.name);
    }
  }
  return false;
}

// Affects just the text that is stored; comments and spacing inside it are kept.
std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) {
    return {};
  }
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

Requirement::Requirement(std::string text, std::shared_ptr<const Node> root)
    : text_(std::move(text)), root_(std::move(root)) {}

// Only ParseError is turned into a null result; other exceptions, such as a failed allocation,
// reach the caller. On success `error` is left untouched.
std::shared_ptr<const Requirement> Requirement::compile(const std::string& text,
                                                        std::string* error) {
  try {
    Parser parser(tokenize(text));
    auto root = parser.parse();
    return std::make_shared<const Requirement>(trimmed(text), std::move(root));
  } catch (const ParseError& e) {
    if (error) {
      *error = e.what();
    }
    return nullptr;
  }
}

// Dereferences the root without a test, relying on compile to pass on only a tree that parsed
// completely.
bool Requirement::evaluate(const RequirementContext& context) const {
  return eval(*root_, context);
}

}  // namespace platform::codesign
