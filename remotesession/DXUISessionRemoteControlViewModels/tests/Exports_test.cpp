#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

namespace {

// The framework's dynamic symbol table: what a host can bind to.
std::set<std::string> exportedSymbols() {
  std::set<std::string> symbols;
  const std::string command =
      std::string("nm -DC --defined-only '").append(DX_FRAMEWORK_LIBRARY).append("'");
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return symbols;
  char line[4096];
  while (fgets(line, sizeof line, pipe.get())) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    // "<address> <type> <name>"
    const auto first = s.find(' ');
    const auto second = first == std::string::npos ? first : s.find(' ', first + 1);
    if (second != std::string::npos) symbols.insert(s.substr(second + 1));
  }
  return symbols;
}

TEST(DXFrameworkExports, PublicClassesInterfacesAndOnlyThemAreExported) {
  const auto symbols = exportedSymbols();
  ASSERT_FALSE(symbols.empty()) << "nm found nothing in " << DX_FRAMEWORK_LIBRARY;
  for (const char* expected :
       {"typeinfo for DXToolbarQualityViewModel",
        "typeinfo for DXRemoteUpdateServerConnectorViewModel",
        "typeinfo for DXPasteboardDownloadItemViewModel",
        "DXQuickStepsMenuItemViewModelImpl::initWithType(DXQuickStepType, DXQuickStepAvailable, "
        "long)",
        "typeinfo for DXToolbarViewModelCompositionImpl",
        "DXRemoteScriptingMenuItemViewModelImpl::updateStateWithRunAdAdminEnabled(bool)"}) {
    EXPECT_TRUE(symbols.count(expected)) << expected;
  }
  // Nothing of the platform layer leaks out of the framework. The standard library's template
  // instances keep the default visibility its headers give them; they are the library's own.
  const std::set<std::string> linkerSymbols = {"_init", "_fini", "__bss_start", "_edata", "_end"};
  auto isStandardLibrary = [](const std::string& s) {
    for (const char* prefix : {"std::", "typeinfo for std::", "typeinfo name for std::",
                               "vtable for std::", "guard variable for std::", "__gnu_cxx::"}) {
      if (s.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  for (const std::string& s : symbols) {
    if (linkerSymbols.count(s) || isStandardLibrary(s)) continue;
    EXPECT_NE(s.find("DX"), std::string::npos) << "unexpected export: " << s;
    EXPECT_EQ(s.find("platform::"), std::string::npos) << "platform symbol exported: " << s;
  }
}

}  // namespace
