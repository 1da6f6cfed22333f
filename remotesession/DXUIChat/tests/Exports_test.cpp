#include <gtest/gtest.h>

#include <compare>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

namespace {

struct Symbol {
  char type;  // nm's letter: 'T' code, 'V'/'W' weak (vague linkage), ...
  std::string name;
  friend auto operator<=>(const Symbol&, const Symbol&) = default;
};

// The name a demangled symbol defines, without the return type that nm shows in front of an
// instance of a function template: "bool& std::forward<bool&>(bool&)" defines "std::forward<...".
std::string definedName(const std::string& s) {
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '(' && depth == 0 && i > 0 && s[i - 1] != ' ') break;  // the parameter list
    if (c == '<' || c == '(') ++depth;
    if ((c == '>' || c == ')') && depth > 0) --depth;
    if (c == ' ' && depth == 0) start = i + 1;
  }
  return s.substr(start);
}

// Weak copies the compiler emits in every user: instances of the standard library's templates
// and inline functions (GCC hides the inline ones with the inline functions of the framework,
// Clang only the member functions), and the type information of function types that Clang's
// undefined-behaviour check of indirect calls ("typeinfo for void (int*, int)") emits.
bool isCompilersCopy(const Symbol& symbol) {
  if (symbol.type != 'V' && symbol.type != 'W' && symbol.type != 'u') return false;
  const std::string name = definedName(symbol.name);
  if (name.rfind("std::", 0) == 0 || name.rfind("__gnu_cxx::", 0) == 0) return true;
  const bool typeInfo =
      symbol.name.rfind("typeinfo for ", 0) == 0 || symbol.name.rfind("typeinfo name for ", 0) == 0;
  return typeInfo && !symbol.name.empty() && symbol.name.back() == ')';
}

// The framework's dynamic symbol table: what a host can bind to.
std::set<Symbol> exportedSymbols() {
  std::set<Symbol> symbols;
  const std::string command =
      std::string("nm -DC --defined-only '").append(DX_FRAMEWORK_LIBRARY).append("'");
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return symbols;
  char line[4096];
  while (fgets(line, sizeof line, pipe.get())) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    const auto first = s.find(' ');
    const auto second = first == std::string::npos ? first : s.find(' ', first + 1);
    if (second != std::string::npos) symbols.insert({s[first + 1], s.substr(second + 1)});
  }
  return symbols;
}

TEST(DXUIChatExports, TheFactoryAndTheErrorHandlerOnly) {
  const auto symbols = exportedSymbols();
  ASSERT_FALSE(symbols.empty()) << "nm found nothing in " << DX_FRAMEWORK_LIBRARY;
  for (const char* expected : {"DXWebChatStartupUserInteractionsFactory::newUserInteraction()",
                               "typeinfo for DXWebChatStartupUserInteractionsFactory",
                               "DXWebChatInformUserErrorHandler::handleError(long, long)"}) {
    bool found = false;
    for (const auto& symbol : symbols) found = found || symbol.name == expected;
    EXPECT_TRUE(found) << expected;
  }
  const std::set<std::string> linkerSymbols = {"_init", "_fini", "__bss_start", "_edata", "_end"};
  // Weak copies the compiler emits in every user: the standard library's template instances,
  // and the type information of the siblings' header-only interfaces (a host's dynamic_cast
  // across libraries needs them at default visibility).
  auto isVagueLinkage = [](const Symbol& symbol) {
    if (symbol.type != 'V' && symbol.type != 'W' && symbol.type != 'u') return false;
    if (symbol.name.find("std::") != std::string::npos) return true;
    for (const char* prefix : {"typeinfo for DX", "typeinfo name for DX", "vtable for DX"}) {
      if (symbol.name.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  for (const auto& symbol : symbols) {
    const std::string& s = symbol.name;
    if (linkerSymbols.count(s) || isVagueLinkage(symbol) || isCompilersCopy(symbol)) continue;
    const bool isPublic = s.find("DXWebChatStartupUserInteractionsFactory") != std::string::npos ||
                          s.find("DXWebChatInformUserErrorHandler") != std::string::npos;
    EXPECT_TRUE(isPublic) << "unexpected export: " << s;
  }
  for (const char* secret :
       {"DXWebChatStartupUserInteractions::", "DXWebChatInformUserErrorInternal", "BundleToken",
        "DXWebChatWindowController", "platform::"}) {
    for (const auto& symbol : symbols) {
      if (isCompilersCopy(symbol)) continue;
      EXPECT_EQ(symbol.name.find(secret), std::string::npos) << "private export: " << symbol.name;
    }
  }
}

}  // namespace
