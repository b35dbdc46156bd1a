// JSON text reader: the strict reader behind JsonValue::fromString and operator>>.
#include <charconv>
#include <cmath>
#include <istream>
#include <stdexcept>
#include <streambuf>

#include "serialization/JsonValue.h"

namespace Common {

namespace {

// Characters from a string held in memory.
class StringSource {
public:
  // Keeps pointers into the caller's text, which must outlive the source.
  StringSource(const char* begin, const char* end) : begin_(begin), cur_(begin), end_(end) {}
  // The cast keeps byte 0xFF at 255; as a signed char it would read as -1 and be taken for the end
  // of the text.
  int peek() const { return cur_ < end_ ? static_cast<unsigned char>(*cur_) : -1; }
  int get() { return cur_ < end_ ? static_cast<unsigned char>(*cur_++) : -1; }
  size_t offset() const { return static_cast<size_t>(cur_ - begin_); }

  // Contiguous text allows reading runs in place.
  static constexpr bool CONTIGUOUS = true;
  const char* position() const { return cur_; }
  const char* end() const { return end_; }
  void advanceTo(const char* p) { cur_ = p; }

private:
  const char* begin_;
  const char* cur_;
  const char* end_;
};

// Characters from a stream buffer; reads nothing past the value's last character.
class StreamSource {
public:
  explicit StreamSource(std::streambuf& buffer) : buffer_(buffer) {}
  int peek() {
    int c = buffer_.sgetc();
    return c == std::char_traits<char>::eof() ? -1 : static_cast<unsigned char>(c);
  }
  int get() {
    // Counts only characters really consumed, so hitting the end leaves the offset used in error
    // messages unchanged.
    int c = buffer_.sbumpc();
    if (c == std::char_traits<char>::eof()) return -1;
    ++offset_;
    return static_cast<unsigned char>(c);
  }
  size_t offset() const { return offset_; }

  // Reader compiles its in-place branches only when this is true, so the three members below exist
  // to match StringSource's shape and are not called.
  static constexpr bool CONTIGUOUS = false;
  const char* position() const { return nullptr; }
  const char* end() const { return nullptr; }
  void advanceTo(const char*) {}

private:
  std::streambuf& buffer_;
  size_t offset_ = 0;
};

bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(int c) {
  return c >= '0' && c <= '9';
}

// The end marker -1 falls through to -1 as well, so a text cut off inside an escape fails like a
// bad digit.
int hexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes code points up to 0x10FFFF, the most a surrogate pair can give. 0x20AC needs three bytes:
// 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, so E2 82 AC.
void appendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Recursive descent over RFC 8259 JSON. Recursion is bounded by JsonValue::MAX_DEPTH,
// and every value built is backed by at least one character read, so memory follows the
// text's length. Strings are taken as bytes (UTF-8 is not validated).
template <typename Source>
class Reader {
public:
  explicit Reader(Source& source) : source_(source) {}

  // The outermost value has depth 1, and only containers are checked against the limit. The first
  // character is peeked, not taken, because the read methods consume their own opening character.
  // White space after the value is left to the caller.
  JsonValue readValue(size_t depth) {
    skipSpace();
    int c = source_.peek();
    switch (c) {
      case '{':
        checkDepth(depth);
        return readObject(depth);
      case '[':
        checkDepth(depth);
        return readArray(depth);
      case '"':
        return JsonValue(readString());
      case 't':
        expectWord("true");
        return JsonValue(true);
      case 'f':
        expectWord("false");
        return JsonValue(false);
      case 'n':
        expectWord("null");
        return JsonValue();
      case -1:
        fail("unexpected end of text");
      default:
        if (c == '-' || isDigit(c)) {
          return readNumber();
        }
        fail("unexpected character");
    }
  }

  void skipSpace() {
    while (isSpace(source_.peek())) {
      source_.get();
    }
  }

  bool atEnd() { return source_.peek() == -1; }

  // The offset is where the source stands now: on the offending character if it was peeked, one
  // past it if it was taken. A lone "?" reports 0, while "[1;" reports 3.
  [[noreturn]] void fail(const char* reason) {
    throw std::runtime_error(std::string("Invalid JSON: ") + reason + " at offset " +
                             std::to_string(source_.offset()));
  }

private:
  void checkDepth(size_t depth) {
    if (depth > JsonValue::MAX_DEPTH) {
      fail("nesting is too deep");
    }
  }

  void expect(int wanted, const char* reason) {
    if (source_.get() != wanted) {
      fail(reason);
    }
  }

  void expectWord(const char* word) {
    for (const char* p = word; *p != '\0'; ++p) {
      expect(static_cast<unsigned char>(*p), "invalid literal");
    }
  }

  JsonValue readObject(size_t depth) {
    source_.get();  // '{'
    JsonValue object(JsonValue::OBJECT);
    skipSpace();
    // The empty object is handled before the loop, so a closing brace is not accepted after a
    // comma: {"a":1,} fails because a member name must follow.
    if (source_.peek() == '}') {
      source_.get();
      return object;
    }
    for (;;) {
      skipSpace();
      if (source_.peek() != '"') {
        fail("expected a member name");
      }
      std::string name = readString();
      skipSpace();
      expect(':', "expected ':' after a member name");
      JsonValue value = readValue(depth + 1);
      // In {"a":1,"a":2} the result keeps 1, yet the second value is still parsed and must be
      // valid.
      object.getObject().emplace(std::move(name), std::move(value));  // the first member of a name stays
      skipSpace();
      int c = source_.get();
      if (c == '}') {
        return object;
      }
      if (c != ',') {
        fail("expected ',' or '}' in an object");
      }
    }
  }

  JsonValue readArray(size_t depth) {
    source_.get();  // '['
    JsonValue array(JsonValue::ARRAY);
    skipSpace();
    if (source_.peek() == ']') {
      source_.get();
      return array;
    }
    for (;;) {
      // After a comma a value must follow, so [1,] fails in readValue on the bracket.
      array.pushBack(readValue(depth + 1));
      skipSpace();
      int c = source_.get();
      if (c == ']') {
        return array;
      }
      if (c != ',') {
        fail("expected ',' or ']' in an array");
      }
    }
  }

  // Takes exactly four digits, most significant first: "00e9" gives 0xE9.
  uint32_t readHex4() {
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hexDigit(source_.get());
      if (d < 0) {
        fail("invalid \\u escape");
      }
      code = (code << 4) | static_cast<uint32_t>(d);
    }
    return code;
  }

  std::string readString() {
    source_.get();  // '"'
    std::string out;
    for (;;) {
      // Copies a run of plain characters in one go. The run stops at a quote, a backslash, a
      // control character or the end, and the code below deals with whichever it was; a stream
      // takes its plain characters there one by one.
      if constexpr (Source::CONTIGUOUS) {
        const char* p = source_.position();
        const char* run = p;
        while (p < source_.end() && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
        out.append(run, p);
        source_.advanceTo(p);
      }
      int c = source_.get();
      if (c == '"') {
        return out;
      }
      // Must come before the control character test, since -1 is also below 0x20.
      if (c == -1) {
        fail("unterminated string");
      }
      if (c < 0x20) {
        fail("control character in a string");
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      c = source_.get();
      switch (c) {
        case '"':
        case '\\':
        case '/':
          out.push_back(static_cast<char>(c));
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t code = readHex4();
          // A low surrogate is valid only as the second half of a pair, which the next branch
          // consumes itself, so one met here stands alone.
          if (code >= 0xDC00 && code <= 0xDFFF) {
            fail("unpaired surrogate in a string");
          }
          if (code >= 0xD800 && code <= 0xDBFF) {
            expect('\\', "unpaired surrogate in a string");
            expect('u', "unpaired surrogate in a string");
            uint32_t low = readHex4();
            if (low < 0xDC00 || low > 0xDFFF) {
              fail("unpaired surrogate in a string");
            }
            // Each half carries 10 bits above a base of 0x10000: D83D and DE00 give 0x10000 +
            // (0x3D << 10) + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, code);
          break;
        }
        default:
          fail("invalid escape in a string");
      }
    }
  }

  JsonValue readNumber() {
    if constexpr (Source::CONTIGUOUS) {
      // Scan the number's extent in place, then convert it from the source text.
      const char* begin = source_.position();
      NumberScan scan;
      scanNumber(scan);
      return convertNumber(begin, source_.position(), scan);
    } else {
      NumberScan scan;
      scan.text = &text_;
      // The buffer is reused from number to number, so it must be emptied first.
      text_.clear();
      scanNumber(scan);
      return convertNumber(text_.data(), text_.data() + text_.size(), scan);
    }
  }

  struct NumberScan {
    std::string* text = nullptr;  // where characters go when the source is not contiguous
    bool negative = false;
    bool integral = true;
  };

  // Call only after peek has shown a character; at the end of the text the marker -1 would be
  // appended as a byte.
  int take(NumberScan& scan) {
    int c = source_.get();
    if (scan.text != nullptr) scan.text->push_back(static_cast<char>(c));
    return c;
  }

  void scanDigits(NumberScan& scan) {
    // At least one digit is required, which refuses "-", "1." and "1e".
    if (!isDigit(source_.peek())) {
      fail("invalid number");
    }
    while (isDigit(source_.peek())) {
      take(scan);
    }
  }

  void scanNumber(NumberScan& scan) {
    if (source_.peek() == '-') {
      scan.negative = true;
      take(scan);
    }
    // A leading zero stands alone. In "01" the number ends after 0 and the 1 is left over, which
    // fromString and the container loops then refuse.
    if (source_.peek() == '0') {
      take(scan);
    } else {
      scanDigits(scan);
    }
    if (source_.peek() == '.') {
      scan.integral = false;
      take(scan);
      scanDigits(scan);
    }
    if (source_.peek() == 'e' || source_.peek() == 'E') {
      scan.integral = false;
      take(scan);
      if (source_.peek() == '+' || source_.peek() == '-') {
        take(scan);
      }
      scanDigits(scan);
    }
  }

  JsonValue convertNumber(const char* begin, const char* end, const NumberScan& scan) {
    const bool negative = scan.negative;
    const bool integral = scan.integral;
    if (integral) {
      // Integers in [-2^63, 2^64 - 1] stay exact; wider ones fall through to a real.
      uint64_t magnitude = 0;
      // The minus sign is skipped because from_chars does not accept one for an unsigned type.
      auto result = std::from_chars(begin + (negative ? 1 : 0), end, magnitude);
      if (result.ec == std::errc() && result.ptr == end) {
        if (!negative) {
          return JsonValue(magnitude);
        }
        // The subtraction wraps in unsigned arithmetic, so even 2^63, which has no positive
        // int64_t, becomes -2^63 without signed overflow.
        if (magnitude <= (uint64_t(1) << 63)) {
          return JsonValue(static_cast<int64_t>(0 - magnitude));
        }
      }
    }
    double real = 0;
    // Converts from the start again, sign included. 18446744073709551616, one past the unsigned
    // range, becomes a real here, while 1e400 fails.
    auto result = std::from_chars(begin, end, real);
    if (result.ec != std::errc() || result.ptr != end || !std::isfinite(real)) {
      fail("number out of range");
    }
    return JsonValue(real);
  }

  Source& source_;
  std::string text_;  // a number's characters, when the source is not contiguous
};

}  // namespace

// The text must hold exactly one value; white space may surround it, but "1 2" throws.
JsonValue JsonValue::fromString(const std::string& text) {
  StringSource source(text.data(), text.data() + text.size());
  Reader<StringSource> reader(source);
  JsonValue value = reader.readValue(1);
  reader.skipSpace();
  if (!reader.atEnd()) {
    reader.fail("unexpected text after the value");
  }
  return value;
}

std::istream& operator>>(std::istream& in, JsonValue& value) {
  std::istream::sentry sentry(in, true);  // white space is the reader's business
  if (!sentry) {
    throw std::runtime_error("Invalid JSON: unreadable stream");
  }
  // Characters come straight from the stream's buffer, so running out of them is reported by an
  // exception from the reader, not through the stream's state flags.
  StreamSource source(*in.rdbuf());
  Reader<StreamSource> reader(source);
  // Assigned only once the whole value has been read, so a parse error leaves `value` as it was.
  // What follows stays in the stream for the next read.
  value = reader.readValue(1);
  return in;
}

}  // namespace Common
