#pragma once

#include <string>

namespace Common {

// Path string tools. They work on text only, never touch the file system, and take the
// forward slash as the only separator. The extension of a path is the part from its last dot
// on, dot included, when that dot comes after the last slash. None of them fails.

std::string NativePathToGeneric(const std::string& nativePath);

// Text before the last slash; "" without a slash.
std::string GetPathDirectory(const std::string& path);
// Text after the last slash; the whole path without a slash.
std::string GetPathFilename(const std::string& path);
void SplitPath(const std::string& path, std::string& directory, std::string& filename);

// path1 + "/" + path2, always adding the slash.
std::string CombinePath(const std::string& path1, const std::string& path2);
// The path without its extension, then `extension` verbatim (the caller supplies the dot).
std::string ReplaceExtenstion(const std::string& path, const std::string& extension);
std::string GetExtension(const std::string& path);
std::string RemoveExtension(const std::string& path);
// Whether the path contains a slash anywhere.
bool HasParentPath(const std::string& path);

}  // namespace Common
