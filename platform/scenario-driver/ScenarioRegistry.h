#pragma once

// The scenario driver's list of runnable entries and its command line.
//
// An entry is a name and a procedure that constructs, generates and replays one scenario
// (or runs one check function) and reports a ReplayResult. An entry may be registered as
// an expected failure: it passes only when the replay ends with a false verdict at exactly
// the given event and the last line printed while that event was played (colour sequences
// removed) is exactly the given line.
//
// An entry may carry CTest labels besides "scenarios" (such as "heavy" for a scenario that
// takes minutes); "--list-labels" prints each name followed by its labels, blank-separated,
// one entry a line, and the build's CTest wiring reads that list.
//
// runDriver: "--list" prints the names, one a line; "--run NAME..." runs the named entries
// in the order given; no argument runs all in registration order. Each run entry prints
// "<name>: passed" or "<name>: FAILED at event N: <reason>" (an exception fails the entry
// with its text, at the last event begun); a closing line "N passed,
// N failed" follows. Exit status 0 only when every run entry passed; 2 for a bad command
// line or an unknown name (nothing is run then). Entries run on the calling thread, one
// after the other; std::cout is tee'd into a capture while an entry runs.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "scenario-driver/ReplayResult.h"

namespace ScenarioDriver {

struct ExpectedFailure {
  size_t eventIndex;
  std::string line;
  std::string reason;  // why it fails; printed with the entry's result
};

// What a procedure gets: call onEvent with each event index before playing the event, so
// the driver can tell which output belongs to which event.
using EntryProcedure = std::function<ReplayResult(const std::function<void(size_t)>& onEvent)>;

struct RegistryEntry {
  std::string name;
  EntryProcedure run;
  std::vector<std::string> labels;
  bool expectsFailure = false;
  ExpectedFailure expected;
};

class ScenarioRegistry {
public:
  // REQUIRES: `name` is not registered yet and holds no blank; so do the labels.
  void add(const std::string& name, EntryProcedure run);
  void add(const std::string& name, EntryProcedure run, const std::vector<std::string>& labels);
  void addExpectedFailure(const std::string& name, EntryProcedure run, ExpectedFailure expected);

  const std::vector<RegistryEntry>& entries() const { return m_entries; }
  const RegistryEntry* find(const std::string& name) const;

private:
  std::vector<RegistryEntry> m_entries;
};

// Runs one entry, judging an expected failure; `capture` receives everything the entry
// printed. The reason of a failed verdict is filled.
ReplayResult runEntry(const RegistryEntry& entry, std::string& capture);

// Text with terminal colour sequences (ESC '[' ... 'm') removed.
std::string stripColour(const std::string& text);

// The command line above; results go to `out` (std::cout in the program).
int runDriver(const ScenarioRegistry& registry, const std::vector<std::string>& arguments, std::ostream& out);

}  // namespace ScenarioDriver
