/*
 * Splits and joins path strings by searching from the right for the last slash or dot. The
 * extension functions share one helper, so GetExtension and RemoveExtension cut at the same place
 * and their results joined give back the path.
 */
#include "Tools/PathTools.h"

namespace Common {

namespace {

const char GENERIC_PATH_SEPARATOR = '/';

// Position of the extension's dot, or npos when the path has no extension.
size_t findExtensionPosition(const std::string& path) {
  auto slashPos = path.rfind(GENERIC_PATH_SEPARATOR);
  auto dotPos = path.rfind('.');
  // A dot before the last slash belongs to a directory: "a.b/c" gives npos, "a/b.c" gives 3.
  if (dotPos != std::string::npos && (slashPos == std::string::npos || dotPos > slashPos)) {
    return dotPos;
  }
  return std::string::npos;
}

}  // namespace

std::string NativePathToGeneric(const std::string& nativePath) {
  return nativePath;
}

std::string GetPathDirectory(const std::string& path) {
  auto slashPos = path.rfind(GENERIC_PATH_SEPARATOR);
  return slashPos == std::string::npos ? std::string() : path.substr(0, slashPos);
}

std::string GetPathFilename(const std::string& path) {
  auto slashPos = path.rfind(GENERIC_PATH_SEPARATOR);
  // A trailing slash leaves an empty name: "a/" gives "".
  return slashPos == std::string::npos ? path : path.substr(slashPos + 1);
}

void SplitPath(const std::string& path, std::string& directory, std::string& filename) {
  // The path is read again after this assignment, so directory must not be the same string as
  // path.
  directory = GetPathDirectory(path);
  filename = GetPathFilename(path);
}

std::string CombinePath(const std::string& path1, const std::string& path2) {
  // An empty path1 still gets the slash: "" and "b" give "/b".
  return path1 + GENERIC_PATH_SEPARATOR + path2;
}

std::string ReplaceExtenstion(const std::string& path, const std::string& extension) {
  return RemoveExtension(path) + extension;
}

std::string GetExtension(const std::string& path) {
  auto dotPos = findExtensionPosition(path);
  return dotPos == std::string::npos ? std::string() : path.substr(dotPos);
}

std::string RemoveExtension(const std::string& path) {
  auto dotPos = findExtensionPosition(path);
  return dotPos == std::string::npos ? path : path.substr(0, dotPos);
}

bool HasParentPath(const std::string& path) {
  return path.find(GENERIC_PATH_SEPARATOR) != std::string::npos;
}

}  // namespace Common
