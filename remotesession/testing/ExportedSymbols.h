#pragma once

// What a framework of the remote-session layer exports, as the export checks of its tests read it
// (`nm -DC --defined-only`), and which of those symbols are the compiler's own weak copies.

#include <compare>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

namespace remotesession::testing {

struct Symbol {
  char type;  // nm's letter: 'T' code, 'V'/'W' weak (vague linkage), ...
  std::string name;
  friend auto operator<=>(const Symbol&, const Symbol&) = default;
};

// The name a demangled symbol defines, without the return type that nm shows in front of an
// instance of a function template: "bool& std::forward<bool&>(bool&)" defines "std::forward<...".
inline std::string definedName(const std::string& s) {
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
inline bool isCompilersCopy(const Symbol& symbol) {
  if (symbol.type != 'V' && symbol.type != 'W' && symbol.type != 'u') return false;
  const std::string name = definedName(symbol.name);
  if (name.rfind("std::", 0) == 0 || name.rfind("__gnu_cxx::", 0) == 0) return true;
  const bool typeInfo =
      symbol.name.rfind("typeinfo for ", 0) == 0 || symbol.name.rfind("typeinfo name for ", 0) == 0;
  return typeInfo && !symbol.name.empty() && symbol.name.back() == ')';
}

// The framework's dynamic symbol table: what a host can bind to.
inline std::set<Symbol> exportedSymbols(const std::string& library) {
  std::set<Symbol> symbols;
  const std::string command = std::string("nm -DC --defined-only '").append(library).append("'");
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

}  // namespace remotesession::testing
