/*
 * Checks the symbol table of the built library in three passes over one list. The first looks for
 * the symbols a host needs, the second rejects exports outside the two public classes, and the
 * third looks for internal names. Symbols that come from the linker or are weak copies made by the
 * compiler are filtered out where they would raise false alarms.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "remotesession/testing/ExportedSymbols.h"

namespace {

using remotesession::testing::exportedSymbols;
using remotesession::testing::isCompilersCopy;
using remotesession::testing::Symbol;

TEST(DXUIChatExports, TheFactoryAndTheErrorHandlerOnly) {
  const auto symbols = exportedSymbols(DX_FRAMEWORK_LIBRARY);
  // With an empty list the two later passes would have nothing to check, so the test stops here
  // and names the library.
  ASSERT_FALSE(symbols.empty()) << "nm found nothing in " << DX_FRAMEWORK_LIBRARY;
  // Whole demangled names are compared, so a changed parameter list counts as a missing symbol.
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
    // In nm's output V and W mark weak symbols and u a unique global one. A strong definition is
    // never excused here, even with std:: in its name.
    if (symbol.type != 'V' && symbol.type != 'W' && symbol.type != 'u') return false;
    if (symbol.name.find("std::") != std::string::npos) return true;
    for (const char* prefix : {"typeinfo for DX", "typeinfo name for DX", "vtable for DX"}) {
      // rfind from position 0 can match only at the start, so this is a prefix test.
      if (symbol.name.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  for (const auto& symbol : symbols) {
    const std::string& s = symbol.name;
    if (linkerSymbols.count(s) || isVagueLinkage(symbol) || isCompilersCopy(symbol)) continue;
    // A substring match, so the vtables and type information of the public classes pass along with
    // their methods.
    const bool isPublic = s.find("DXWebChatStartupUserInteractionsFactory") != std::string::npos ||
                          s.find("DXWebChatInformUserErrorHandler") != std::string::npos;
    EXPECT_TRUE(isPublic) << "unexpected export: " << s;
  }
  // Also catches an internal name inside an otherwise accepted symbol, such as a platform type in
  // a public signature. The colons after the first name keep it from matching the public factory,
  // whose name begins the same way.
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
