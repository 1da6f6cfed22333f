#pragma once
// Walks a directory tree: every entry on the way down, every directory again on the way up.

#include <filesystem>
#include <functional>

namespace orvlib::file::TreeVisitor {

enum class Direction { Down = 0, Up = 1 };

using Callback = std::function<void(const std::filesystem::directory_entry&, Direction)>;

// Reports the root and every entry below it with Down (a parent before its children), then every
// directory met, including symbolic links to directories, with Up in reverse order, the root last.
// Only real directories are descended into: a symbolic link is never followed out of the tree,
// even when it replaces a directory during the walk. A non-zero limit stops the walk once that
// many directories (the root counted) are held for the way up; the result then is true.
// A missing root throws std::runtime_error; listing errors throw std::filesystem::filesystem_error.
bool Visit(const std::filesystem::path& root, const Callback& callback, unsigned limit = 0);

}  // namespace orvlib::file::TreeVisitor
