#pragma once

#include <string>
#include <vector>

// Reports of node programs built with a sanitizer. Such a program's standard error may be
// closed (the functional base closes it) or reopened on /dev/null (the node program does), so
// its reports go to files instead: the runtime writes them to "<prefix>.<pid>" when its options
// variable holds log_path=<prefix>. The harness gives each node program a prefix in its own
// folder and reads the files once the program has ended. Outside a sanitizer build the
// variables are read by nobody and no file appears.
namespace Tests {

// This process's environment ("NAME=value" strings) with log_path=<prefix> appended to
// ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS (a later option wins over an earlier one).
// `prefix` should be absolute: a program may change its working directory.
std::vector<std::string> environmentWithReportPath(const std::string& prefix);

// The report prefix of a node program working in `folder`: "<absolute folder>/sanitizer-report".
std::string reportPrefixIn(const std::string& folder);

// Every report file "<prefix>.<anything>", each introduced by a line naming it, in name order;
// empty when there is none.
std::string sanitizerReports(const std::string& prefix);

// The reports of every node program that worked anywhere below `folder` (files named
// "sanitizer-report.<anything>"), as sanitizerReports gives them.
std::string sanitizerReportsUnder(const std::string& folder);

}  // namespace Tests
