/*
 * Keeps the list of named entries and runs the chosen ones in turn, turning what happens into
 * printed verdicts and an exit code. For each entry runDriver calls runEntry, which goes through
 * runGuarded: std::cout is copied into a capture string while the procedure runs, the offset where
 * an event begins is noted, and an exception becomes a failed result. For an entry expected to
 * fail, runEntry then compares the event and the last line captured from its start with the
 * expected ones, and reports a pass if both match.
 */
#include "scenario-driver/ScenarioRegistry.h"

#include <cctype>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <streambuf>

namespace ScenarioDriver {

namespace {

// Passes everything on to the stream buffer it wraps and keeps a copy.
class TeeBuffer : public std::streambuf {
public:
  TeeBuffer(std::streambuf* target, std::string& copy) : m_target(target), m_copy(copy) {}

protected:
  int_type overflow(int_type ch) override {
    // An eof argument carries no character to write, so nothing is copied or passed on and a
    // non-eof value reports success.
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
      return traits_type::not_eof(ch);
    }
    m_copy.push_back(traits_type::to_char_type(ch));
    return m_target->sputc(traits_type::to_char_type(ch));
  }
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    m_copy.append(data, static_cast<size_t>(count));
    return m_target->sputn(data, count);
  }
  int sync() override { return m_target->pubsync(); }

private:
  std::streambuf* m_target;
  std::string& m_copy;
};

// Routes std::cout through a TeeBuffer for its lifetime.
class CoutCapture {
public:
  explicit CoutCapture(std::string& copy)
      : m_tee(std::cout.rdbuf(), copy), m_saved(std::cout.rdbuf(&m_tee)) {}
  ~CoutCapture() {
    // The old buffer must be back before m_tee is destroyed, or std::cout would be left pointing
    // at a dead object.
    std::cout.flush();
    std::cout.rdbuf(m_saved);
  }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;

private:
  // Must stay declared before m_saved: members are initialised in this order, and m_tee has to
  // read the original buffer before m_saved's initialiser swaps the tee in. Reversed, the tee
  // would take itself as its target.
  TeeBuffer m_tee;
  std::streambuf* m_saved;
};

// The last line that holds anything (line ends removed).
std::string lastLine(const std::string& text) {
  // For "a\nb\n\n" end is 2, the index of b, and the line break before it is at 1, so the result
  // is "b".
  const size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) {
    return std::string();
  }
  const size_t newline = text.rfind('\n', end);
  const size_t start = newline == std::string::npos ? 0 : newline + 1;
  return text.substr(start, end + 1 - start);
}

// A failure at the last event announced (none when the replay had not begun).
ReplayResult thrown(const std::vector<size_t>& eventStarts, const std::string& reason) {
  ReplayResult result;
  result.passed = false;
  result.eventIndex = eventStarts.empty() ? ReplayResult::NO_EVENT : eventStarts.size() - 1;
  result.reason = reason;
  return result;
}

ReplayResult runGuarded(const RegistryEntry& entry, std::string& capture, std::vector<size_t>& eventStarts) {
  CoutCapture tee(capture);
  try {
    return entry.run([&capture, &eventStarts](size_t index) {
      if (eventStarts.size() <= index) {
        // Indices skipped over get npos, which runEntry treats as an event never announced.
        eventStarts.resize(index + 1, std::string::npos);
      }
      std::cout.flush();
      eventStarts[index] = capture.size();
    });
  } catch (const std::exception& e) {
    // boost::bad_get is a std::exception; its what() names it.
    return thrown(eventStarts, std::string("exception: ") + e.what());
  } catch (...) {
    // Anything else thrown fails the entry too; the driver goes on with the next one.
    return thrown(eventStarts, "exception of an unknown type");
  }
}

}  // namespace

void ScenarioRegistry::add(const std::string& name, EntryProcedure run) {
  add(name, std::move(run), std::vector<std::string>());
}

void ScenarioRegistry::add(const std::string& name, EntryProcedure run,
                           const std::vector<std::string>& labels) {
  // A blank would break the space-separated lines of --list-labels, and a second entry of the same
  // name could not be reached through find.
  if (name.empty() || name.find_first_of(" \t\n") != std::string::npos || find(name) != nullptr) {
    throw std::invalid_argument("scenario name \"" + name + "\" is empty, has a blank or is taken");
  }
  for (const std::string& label : labels) {
    // CTest reads labels as a list: a semicolon would split one into two.
    if (label.empty() || label.find_first_of(" \t\n;") != std::string::npos) {
      throw std::invalid_argument("label \"" + label + "\" of scenario " + name + " is empty or has a blank");
    }
  }
  RegistryEntry entry;
  entry.name = name;
  entry.run = std::move(run);
  entry.labels = labels;
  m_entries.push_back(std::move(entry));
}

void ScenarioRegistry::addExpectedFailure(const std::string& name, EntryProcedure run,
                                          ExpectedFailure expected) {
  add(name, std::move(run));
  // add either throws or appends, so back() is the entry just made.
  m_entries.back().expectsFailure = true;
  m_entries.back().expected = std::move(expected);
}

const RegistryEntry* ScenarioRegistry::find(const std::string& name) const {
  for (const RegistryEntry& entry : m_entries) {
    if (entry.name == name) {
      return &entry;
    }
  }
  return nullptr;
}

// Drops colour sequences, which are an escape and bracket, digits or semicolons, then m:
// "\x1b[1;31mred\x1b[0m" becomes "red". A sequence that ends otherwise or is cut off stays in the
// text.
std::string stripColour(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = i + 2;
      while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == ';')) {
        ++end;
      }
      if (end < text.size() && text[end] == 'm') {
        i = end;
        continue;
      }
    }
    plain.push_back(text[i]);
  }
  return plain;
}

// The returned result tells whether the entry behaved as registered, so an expected failure that
// happens comes back as passed with an empty reason.
ReplayResult runEntry(const RegistryEntry& entry, std::string& capture) {
  std::vector<size_t> eventStarts;
  ReplayResult result = runGuarded(entry, capture, eventStarts);
  if (!entry.expectsFailure) {
    return result;
  }

  const ExpectedFailure& expected = entry.expected;
  const std::string wanted =
      "expected to fail at event " + std::to_string(expected.eventIndex) + " with \"" + expected.line + "\"";
  ReplayResult judged;
  if (result.passed) {
    judged.passed = false;
    judged.reason = wanted + ", but it passed";
    return judged;
  }
  // The bounds test comes before the subscript and also catches NO_EVENT, a failure before any
  // event was announced.
  if (result.eventIndex != expected.eventIndex || result.eventIndex >= eventStarts.size() ||
      eventStarts[result.eventIndex] == std::string::npos) {
    judged.passed = false;
    judged.eventIndex = result.eventIndex;
    judged.reason = wanted + ", but: " + result.reason;
    return judged;
  }
  // Colours go first, since a reset sequence after the final line break would otherwise count as
  // the last line. Cutting at the event's start keeps earlier output from matching.
  const std::string line = lastLine(stripColour(capture.substr(eventStarts[result.eventIndex])));
  if (line != expected.line) {
    judged.passed = false;
    judged.eventIndex = result.eventIndex;
    judged.reason = wanted + ", but its last line was \"" + line + "\"";
    return judged;
  }
  return judged;  // failed exactly as expected
}

// Returns 0 when nothing failed, 1 when an entry failed and 2 for arguments it cannot use. "--run"
// without a name gets the usage text.
int runDriver(const ScenarioRegistry& registry, const std::vector<std::string>& arguments,
              std::ostream& out) {
  std::vector<const RegistryEntry*> selected;
  if (arguments.empty()) {
    for (const RegistryEntry& entry : registry.entries()) {
      selected.push_back(&entry);
    }
  } else if (arguments.size() == 1 && arguments[0] == "--list") {
    for (const RegistryEntry& entry : registry.entries()) {
      out << entry.name << '\n';
    }
    out.flush();
    return 0;
  } else if (arguments.size() == 1 && arguments[0] == "--list-labels") {
    for (const RegistryEntry& entry : registry.entries()) {
      out << entry.name;
      for (const std::string& label : entry.labels) {
        out << ' ' << label;
      }
      out << '\n';
    }
    out.flush();
    return 0;
  } else if (arguments[0] == "--run" && arguments.size() > 1) {
    // All names are looked up before anything runs, so one unknown name stops the whole call; a
    // name given twice runs twice.
    for (size_t i = 1; i < arguments.size(); ++i) {
      const RegistryEntry* entry = registry.find(arguments[i]);
      if (entry == nullptr) {
        out << "unknown scenario: " << arguments[i] << std::endl;
        return 2;
      }
      selected.push_back(entry);
    }
  } else {
    out << "usage: [--list | --list-labels | --run NAME...]" << std::endl;
    return 2;
  }

  size_t passed = 0;
  size_t failed = 0;
  for (const RegistryEntry* entry : selected) {
    // A fresh string for each entry keeps offsets and last lines from reaching into another
    // entry's output.
    std::string capture;
    const ReplayResult result = runEntry(*entry, capture);
    if (result.passed) {
      ++passed;
      out << entry->name << ": passed";
      if (entry->expectsFailure) {
        out << " (failed as expected at event " << entry->expected.eventIndex;
        if (!entry->expected.reason.empty()) {
          out << ": " << entry->expected.reason;
        }
        out << ")";
      }
      out << std::endl;
    } else {
      ++failed;
      out << entry->name << ": FAILED";
      if (result.eventIndex != ReplayResult::NO_EVENT) {
        out << " at event " << result.eventIndex;
      }
      out << ": " << result.reason << std::endl;
    }
  }
  out << passed << " passed, " << failed << " failed" << std::endl;
  return failed == 0 ? 0 : 1;
}

}  // namespace ScenarioDriver
