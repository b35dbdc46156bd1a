// Logging core, stream logger and logger reference, observed through a stream.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Logging/LoggerRef.h"
#include "Logging/StreamLogger.h"
#include "logging/LoggerGroup.h"
#include "logging/LoggerManager.h"

using namespace Logging;

namespace {

const std::string D(1, ILogger::COLOR_DELIMETER);

// Exposes doLogString so lines can be fed without the core's prefix.
class RawStreamLogger : public StreamLogger {
public:
  using StreamLogger::doLogString;
  using StreamLogger::StreamLogger;
};

// Records what reaches the entry.
class RecordingLogger : public ILogger {
public:
  // What a sink receives, without the time, which would differ from run to run. The body still
  // holds its colour token, because removing tokens is left to the loggers that write.
  struct Entry {
    std::string category;
    Level level;
    std::string body;
  };
  void operator()(const std::string& category, Level level, boost::posix_time::ptime,
                  const std::string& body) override {
    // Copies the entry without a lock, so this logger is for tests that log from a single thread.
    entries.push_back({category, level, body});
  }
  std::vector<Entry> entries;
};

}  // namespace

TEST(ColorTokens, AreDelimitedNamesWithoutInnerDelimiters) {
  for (const std::string* token :
       {&DEFAULT, &BLUE, &GREEN, &RED, &YELLOW, &WHITE, &CYAN, &MAGENTA, &BRIGHT_BLUE, &BRIGHT_GREEN,
        &BRIGHT_RED, &BRIGHT_YELLOW, &BRIGHT_WHITE, &BRIGHT_CYAN, &BRIGHT_MAGENTA}) {
    // Two delimiters and at least one character of name. It is an ASSERT because front(), back()
    // and size() - 2 below rely on the string not being shorter.
    ASSERT_GE(token->size(), 3u);
    EXPECT_EQ(ILogger::COLOR_DELIMETER, token->front());
    EXPECT_EQ(ILogger::COLOR_DELIMETER, token->back());
    // A delimiter inside the name would close the token early, and the rest of the name would be
    // written as text.
    EXPECT_EQ(std::string::npos, token->substr(1, token->size() - 2).find(ILogger::COLOR_DELIMETER));
  }
}

TEST(StreamLogger, DropsEveryDelimitedStretch) {
  // Each delimiter switches between writing and dropping. With four parts a, b, c, d the second
  // and fourth are dropped, giving "ac"; the last one is dropped although nothing closes it. Two
  // delimiters in a row drop nothing and leave the text after them intact.
  struct Case {
    std::string line;
    std::string written;
  } cases[] = {
      {"ab" + D + "cde" + D + "fg", "abfg"},     {"", ""},
      {"plain text\n", "plain text\n"},          {BRIGHT_GREEN + "ok" + DEFAULT + "\n", "ok\n"},
      {"before" + D + "after", "before"},        {D + D + "x", "x"},
      {"a" + D + "b" + D + "c" + D + "d", "ac"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    RawStreamLogger logger(out, TRACE);
    logger.doLogString(c.line);
    EXPECT_EQ(c.written, out.str()) << "line: " << c.line;
  }
}

TEST(StreamLogger, FlushesEvenAnEmptyLine) {
  // Flushing an ostream calls sync() on its buffer, so counting those calls shows flushes that the
  // written text cannot reveal. The counts 1 and then 2 mean one flush for each line, with or
  // without text.
  struct CountingBuf : std::stringbuf {
    int syncs = 0;
    int sync() override {
      ++syncs;
      return std::stringbuf::sync();
    }
  } buf;
  std::ostream out(&buf);
  RawStreamLogger logger(out, TRACE);
  logger.doLogString("");
  EXPECT_EQ(1, buf.syncs);
  logger.doLogString("ab");
  EXPECT_EQ(2, buf.syncs);
}

TEST(StreamLogger, DropsLinesWithoutAGoodStream) {
  // Built without a stream. The line is dropped and not kept for later: after attachToStream()
  // below, only "now" arrives.
  RawStreamLogger detached(TRACE);
  detached.doLogString("nowhere");  // must not crash

  std::ostringstream bad;
  bad.setstate(std::ios::failbit);
  RawStreamLogger failed(bad, TRACE);
  failed.doLogString("dropped");
  // Clears the failure before reading the text. Lines logged while the stream was bad are gone, so
  // the string stays empty.
  bad.clear();
  EXPECT_EQ("", bad.str());

  std::ostringstream later;
  detached.attachToStream(later);
  detached.doLogString("now");
  EXPECT_EQ("now", later.str());
}

TEST(StreamLogger, LinesOfConcurrentThreadsNeverInterleave) {
  std::ostringstream out;
  RawStreamLogger logger(out, TRACE);
  const int threadCount = 4, lineCount = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    // The counter is captured by value, since the loop changes it while the thread may still be
    // starting. The logger is shared by reference and is the only thing the threads have in
    // common.
    threads.emplace_back([&logger, t] {
      // The colour token is dropped; the line is one letter repeated.
      const std::string line = RED + std::string(60, static_cast<char>('a' + t)) + DEFAULT + "\n";
      for (int i = 0; i < lineCount; ++i) {
        logger.doLogString(line);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::istringstream written(out.str());
  std::string line;
  int lines = 0;
  while (std::getline(written, line)) {
    ++lines;
    // The first letter decides what the whole line must be, as the order of the threads is open. A
    // line mixed from two threads has a wrong letter or length, and an empty one is compared with
    // '?' and fails.
    ASSERT_EQ(std::string(60, line.empty() ? '?' : line[0]), line) << "line " << lines;
  }
  EXPECT_EQ(threadCount * lineCount, lines);
}

TEST(LoggerRef, DeliversOneMessageAtTheEndOfTheExpression) {
  RecordingLogger sink;
  LoggerRef ref(sink, "upgrade");
  // The message is delivered when the temporary stream is destroyed at the end of this statement,
  // so the entry can be checked on the next line. The colour becomes the start of the body.
  ref(ERROR, BRIGHT_RED) << "height " << 42;
  ASSERT_EQ(1u, sink.entries.size());
  EXPECT_EQ("upgrade", sink.entries[0].category);
  EXPECT_EQ(ERROR, sink.entries[0].level);
  EXPECT_EQ(BRIGHT_RED + "height 42", sink.entries[0].body);
  EXPECT_EQ(&sink, &ref.getLogger());

  // A copy logs to the same sink under the same category. Without a colour argument the body
  // starts with DEFAULT.
  LoggerRef copy = ref;
  copy(TRACE) << "x";
  ASSERT_EQ(2u, sink.entries.size());
  EXPECT_EQ(DEFAULT + "x", sink.entries[1].body);

  ref(INFO);  // nothing written: nothing delivered
  EXPECT_EQ(2u, sink.entries.size());
}

TEST(CommonLogger, FiltersByLevelAndCategoryAndComposesOneLine) {
  std::ostringstream out;
  StreamLogger logger(out, INFO);
  // %L is padded to the width of "WARNING", the longest name seen here: "INFO" gets three spaces
  // and then the one from the pattern. A missing newline is added, while the one in "back\n" below
  // is not doubled.
  logger.setPattern("%L [%C] ");
  LoggerRef ref(logger, "core");
  ref(TRACE) << "too detailed";
  ref(DEBUGGING) << "too detailed";
  ref(INFO, BRIGHT_GREEN) << "kept";
  EXPECT_EQ("INFO    [core] kept\n", out.str());

  logger.disableCategory("core");
  // Even the most severe level is held back while its category is disabled; the two filters work
  // independently.
  ref(FATAL) << "muted";
  EXPECT_EQ("INFO    [core] kept\n", out.str());
  logger.enableCategory("core");
  logger.setMaxLevel(TRACE);
  ref(TRACE) << "back\n";
  EXPECT_EQ("INFO    [core] kept\nTRACE   [core] back\n", out.str());
}

TEST(CommonLogger, DefaultPrefixCarriesDateTimeLevelAndCategory) {
  std::ostringstream out;
  StreamLogger logger(out, TRACE);
  LoggerRef(logger, "net")(WARNING) << "slow peer";
  const std::string line = out.str();
  // "YYYY-MM-DD HH:MM:SS.ffffff WARNING [net] slow peer\n"
  ASSERT_EQ(27u + 24u, line.size()) << line;
  EXPECT_EQ('-', line[4]);
  EXPECT_EQ(':', line[13]);
  // The date, time and following space take 10 + 1 + 15 + 1 = 27 characters, and the rest of the
  // line is 24. Only the shape of the time is checked, as its value changes with each run.
  EXPECT_EQ("WARNING [net] slow peer\n", line.substr(27));
}

TEST(LoggerGroup, ForwardsToEveryMemberAndLeavesThemIntactWhenDestroyed) {
  RecordingLogger a;
  RecordingLogger b;
  {
    // The group keeps references and owns neither logger, so both must outlive it; the inner scope
    // ends the group first. "one" reaches both loggers, the TRACE message stops at the group's own
    // level, and "two" reaches only the one still registered.
    LoggerGroup group(INFO);
    group.addLogger(a);
    group.addLogger(b);
    LoggerRef ref(group, "g");
    ref(INFO) << "one";
    ref(TRACE) << "filtered by the group";
    group.removeLogger(b);
    ref(ERROR) << "two";
  }
  ASSERT_EQ(2u, a.entries.size());
  ASSERT_EQ(1u, b.entries.size());
  EXPECT_EQ(DEFAULT + "two", a.entries[1].body);
  LoggerRef(a, "after")(INFO) << "still alive";
  EXPECT_EQ(3u, a.entries.size());
}

TEST(LoggerManager, OwnsItsLoggersAndSerialisesThreads) {
  std::ostringstream out;
  LoggerManager manager(TRACE);
  // Ownership moves to the manager, but the logger still writes to a stream it does not own. That
  // stream is declared before the manager and is therefore destroyed after it.
  auto owned = std::make_unique<StreamLogger>(out, TRACE);
  owned->setPattern("");
  manager.addOwnedLogger(std::move(owned));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&manager] {
      LoggerRef ref(manager, "t");
      for (int i = 0; i < 100; ++i) {
        ref(INFO) << "line";
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // All 4 * 100 lines are equal, so their order does not matter, but a lost, doubled or torn line
  // breaks the comparison.
  std::string expected;
  for (int i = 0; i < 400; ++i) {
    expected += "line\n";
  }
  EXPECT_EQ(expected, out.str());
  // Removes the owned logger. The manager can still be logged to afterwards; with no members the
  // message goes nowhere.
  manager.clear();
  LoggerRef(manager, "t")(INFO) << "dropped";
  EXPECT_EQ(expected, out.str());
}

// Loggers added by reference are a change of the manager too: adding them while other threads
// log must not disturb those threads' iteration over the members.
TEST(LoggerManager, AddsAndRemovesMembersWhileOtherThreadsLog) {
  struct Counting : ILogger {
    void operator()(const std::string&, Level, boost::posix_time::ptime, const std::string&) override {
      ++count;
    }
    // Atomic because four threads may report to the same logger at once.
    std::atomic<int> count{0};
  };
  LoggerManager manager(TRACE);
  Counting first;
  manager.addLogger(first);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&manager, &stop] {
      LoggerRef ref(manager, "t");
      while (!stop) {
        ref(INFO) << "line";
      }
    });
  }
  // Created at its full size and never resized: the manager refers to the elements by address, and
  // an atomic member cannot be moved. The elements are destroyed before the manager, so the loop
  // below has to take them all out again.
  std::vector<Counting> members(500);
  for (auto& member : members) {
    manager.addLogger(member);  // grows the member list under the logging threads
  }
  for (auto& member : members) {
    manager.removeLogger(member);
  }
  // Set only after the removals, so the threads log while members are taken out as well as while
  // they are added.
  stop = true;
  for (auto& t : threads) {
    t.join();
  }
  // Read after the joins, when nothing else counts any more, so exactly one more message must give
  // exactly one more call.
  int before = first.count;
  LoggerRef(manager, "t")(INFO) << "one more";
  EXPECT_EQ(before + 1, first.count.load());
  for (auto& member : members) {
    // The members counted messages while they were registered. Starting again from zero makes a
    // single later call visible.
    member.count = 0;
  }
  LoggerRef(manager, "t")(INFO) << "members removed";
  for (auto& member : members) {
    EXPECT_EQ(0, member.count.load());
  }
}

TEST(ILogger, DeletingThroughTheInterfaceDestroysTheWholeLogger) {
  int destroyed = 0;
  struct Counted : StreamLogger {
    explicit Counted(int& destroyed) : StreamLogger(TRACE), destroyed(destroyed) {}
    ~Counted() override { ++destroyed; }
    int& destroyed;
  };
  // Only the interface type is known to the pointer, so the derived destructor runs only if the
  // destructor is virtual from ILogger down. The counter is a local held by reference and outlives
  // the logger.
  std::unique_ptr<ILogger> logger = std::make_unique<Counted>(destroyed);
  logger.reset();
  EXPECT_EQ(1, destroyed);
}
