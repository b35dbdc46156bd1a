/*
 * Directs the sanitizer output of node programs into files and collects those files as one text.
 * environmentWithReportPath() builds a child's environment before it starts; once it has ended,
 * sanitizerReports() finds its files by prefix, while sanitizerReportsUnder() searches a whole
 * tree by the fixed file name. A folder that cannot be read raises no error and only means fewer
 * reports.
 */
#include "functional-harness/SanitizerReports.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace fs = std::filesystem;

namespace Tests {

std::vector<std::string> environmentWithReportPath(const std::string& prefix) {
  const char* const variables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};
  std::vector<std::string> environment;
  bool seen[3] = {false, false, false};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    for (size_t i = 0; i < 3; ++i) {
      std::string name = std::string(variables[i]) + "=";
      // The name includes the equals sign, so a longer variable name does not match.
      // ASAN_OPTIONS=a=1 becomes ASAN_OPTIONS=a=1:log_path=<prefix>; an empty value gets no colon.
      if (text.compare(0, name.size(), name) == 0) {
        seen[i] = true;
        text += (text.size() > name.size() ? ":" : "") + std::string("log_path=") + prefix;
      }
    }
    environment.push_back(text);
  }
  for (size_t i = 0; i < 3; ++i) {
    // Adding the missing variables also keeps the list from being empty, which Process::startChild
    // would take as a request to inherit the environment.
    if (!seen[i]) {
      environment.push_back(std::string(variables[i]) + "=log_path=" + prefix);
    }
  }
  return environment;
}

namespace {

const char REPORT_NAME[] = "sanitizer-report";

bool startsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

std::string readReports(std::vector<fs::path> files) {
  std::sort(files.begin(), files.end());
  std::string reports;
  for (const fs::path& file : files) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    // The heading is added even for an empty or unreadable file, so the mere presence of a report
    // file gives a non-empty result.
    reports += "---- " + file.string() + "\n" + text.str();
    if (!reports.empty() && reports.back() != '\n') {
      reports += "\n";
    }
  }
  return reports;
}

}  // namespace

std::string reportPrefixIn(const std::string& folder) {
  return (fs::absolute(folder) / REPORT_NAME).string();
}

std::string sanitizerReports(const std::string& prefix) {
  fs::path path(prefix);
  // The dot keeps out names that only begin alike: sanitizer-report.42 matches,
  // sanitizer-report2.42 does not.
  std::string stem = path.filename().string() + ".";
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(path.parent_path(), error), end; !error && it != end; it.increment(error)) {
    if (startsWith(it->path().filename().string(), stem)) {
      files.push_back(it->path());
    }
  }
  return readReports(files);
}

std::string sanitizerReportsUnder(const std::string& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (startsWith(it->path().filename().string(), std::string(REPORT_NAME) + ".")) {
      files.push_back(it->path());
    }
  }
  return readReports(files);
}

}  // namespace Tests
