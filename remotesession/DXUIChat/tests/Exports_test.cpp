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
    if (linkerSymbols.count(s) || isVagueLinkage(symbol)) continue;
    const bool isPublic = s.find("DXWebChatStartupUserInteractionsFactory") != std::string::npos ||
                          s.find("DXWebChatInformUserErrorHandler") != std::string::npos;
    EXPECT_TRUE(isPublic) << "unexpected export: " << s;
  }
  for (const char* secret :
       {"DXWebChatStartupUserInteractions::", "DXWebChatInformUserErrorInternal", "BundleToken",
        "DXWebChatWindowController", "platform::"}) {
    for (const auto& symbol : symbols) {
      EXPECT_EQ(symbol.name.find(secret), std::string::npos) << "private export: " << symbol.name;
    }
  }
}

}  // namespace
