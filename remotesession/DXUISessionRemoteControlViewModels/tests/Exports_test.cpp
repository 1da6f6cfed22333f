/*
 * Checks the symbols exported by the library at DX_FRAMEWORK_LIBRARY in both directions. It first
 * reads the symbol list and stops if that is empty, since the later loops would then have nothing
 * to judge. It next looks for a sample of expected names, and finally walks the whole list, skips
 * toolchain and standard library symbols, and checks each remaining name.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "remotesession/testing/ExportedSymbols.h"

namespace {

using remotesession::testing::exportedSymbols;
using remotesession::testing::isCompilersCopy;
using remotesession::testing::Symbol;

TEST(DXFrameworkExports, PublicClassesInterfacesAndOnlyThemAreExported) {
  const auto symbols = exportedSymbols(DX_FRAMEWORK_LIBRARY);
  ASSERT_FALSE(symbols.empty()) << "nm found nothing in " << DX_FRAMEWORK_LIBRARY;
  for (const char* expected :
       {"typeinfo for DXToolbarQualityViewModel",
        "typeinfo for DXRemoteUpdateServerConnectorViewModel",
        "typeinfo for DXPasteboardDownloadItemViewModel",
        "DXQuickStepsMenuItemViewModelImpl::initWithType(DXQuickStepType, DXQuickStepAvailable, "
        "long)",
        "typeinfo for DXToolbarViewModelCompositionImpl",
        "DXRemoteScriptingMenuItemViewModelImpl::updateStateWithRunAdAdminEnabled(bool)"}) {
    bool found = false;
    // Needs an exact match of the whole name, including parameter types.
    for (const auto& symbol : symbols) found = found || symbol.name == expected;
    EXPECT_TRUE(found) << expected;
  }
  // Nothing of the platform layer leaks out of the framework. The standard library's template
  // instances keep the default visibility its headers give them; they are the library's own.
  const std::set<std::string> linkerSymbols = {"_init", "_fini", "__bss_start", "_edata", "_end"};
  auto isStandardLibrary = [](const std::string& s) {
    for (const char* prefix : {"std::", "typeinfo for std::", "typeinfo name for std::",
                               "vtable for std::", "guard variable for std::", "__gnu_cxx::"}) {
      // Searching backwards from position 0 can match just there, so this is a starts-with test.
      if (s.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  for (const auto& symbol : symbols) {
    const std::string& s = symbol.name;
    if (linkerSymbols.count(s) || isStandardLibrary(s) || isCompilersCopy(symbol)) continue;
    // Accepts DX anywhere in the name, so "typeinfo for DX..." passes too.
    EXPECT_NE(s.find("DX"), std::string::npos) << "unexpected export: " << s;
    EXPECT_EQ(s.find("platform::"), std::string::npos) << "platform symbol exported: " << s;
  }
}

}  // namespace
