#pragma once

// A test whose node data lives in a fresh folder under /tmp: removed when the test passed,
// kept (and named) when it failed, so the nodes' logs can be read.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace NodeNetworkTests {

class ScratchFolderTest : public testing::Test {
protected:
  // `prefix`: the folder's name before its random part.
  explicit ScratchFolderTest(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) {
      throw std::runtime_error("cannot make a scratch folder " + pattern);
    }
    root = pattern;
  }
  ~ScratchFolderTest() override {
    if (!HasFailure()) {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    } else {
      std::printf("node data kept in %s\n", root.c_str());
    }
  }

  std::string makeDir(const std::string& name) {
    std::string dir = root + "/" + name;
    std::filesystem::create_directories(dir);
    return dir;
  }

  std::string root;
};

}  // namespace NodeNetworkTests
