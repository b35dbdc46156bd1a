#pragma once
// A console reporter that keeps Google Benchmark's table and, after the run, prints the ratio of
// the real times of named pairs of benchmarks measured in that run. With --benchmark_repetitions
// the medians stand for the benchmarks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace BenchRatios {

struct Pair {
  std::string label;
  std::string measured;  // "function" or "function/args", as in the table
  std::string reference;
  std::string goal;  // printed after the ratio, e.g. "goal <= 2x"
};

class RatioPrinter : public benchmark::ConsoleReporter {
public:
  explicit RatioPrinter(std::vector<Pair> pairs) : pairs(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred)) {
        continue;
      }
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) {
        name += "/" + run.run_name.args;
      }
      if (median) {
        medians.insert(name);
      } else if (medians.count(name) != 0) {
        continue;
      }
      realTime[name] = run.GetAdjustedRealTime();
    }
  }

  void print() const {
    std::printf("\nRatios in this run:\n");
    for (const Pair& pair : pairs) {
      auto measured = realTime.find(pair.measured);
      auto reference = realTime.find(pair.reference);
      if (measured == realTime.end() || reference == realTime.end() || reference->second <= 0) {
        std::printf("  %s: not measured (%s and %s both needed)\n", pair.label.c_str(), pair.measured.c_str(),
                    pair.reference.c_str());
        continue;
      }
      std::printf("  %s: %.2fx (%s)\n", pair.label.c_str(), measured->second / reference->second,
                  pair.goal.c_str());
    }
  }

private:
  std::vector<Pair> pairs;
  std::map<std::string, double> realTime;
  std::set<std::string> medians;
};

// The body of a benchmark program's main: runs the benchmarks the command line selects, then
// prints the ratios.
inline int runAndPrintRatios(int argc, char** argv, std::vector<Pair> pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  RatioPrinter printer(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&printer);
  printer.print();
  benchmark::Shutdown();
  return 0;
}

}  // namespace BenchRatios
