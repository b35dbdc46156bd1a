#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "Common/StringView.h"

namespace Common {

// A JSON value tree: null, bool, integer, real, string, array or object. A value owns its
// children; copying copies the whole tree, moving is cheap. Not thread-safe: share a
// tree between threads only read-only.
//
// Integers keep their sign apart from their bits, so every value in [-2^63, 2^64 - 1]
// is exact: getInteger() hands out the 64-bit pattern, isNegativeInteger() tells how
// to read it (an unsigned 2^64 - 1 and a signed -1 share a pattern but not a sign).
//
// Object members are kept sorted by name; a name appears at most once (insert keeps the
// member already there). Accessors of the wrong kind throw std::runtime_error.
class JsonValue {
public:
  enum Type { ARRAY, BOOL, INTEGER, NIL, OBJECT, REAL, STRING };

  using Array = std::vector<JsonValue>;
  using Bool = bool;
  using Integer = int64_t;
  using Object = std::map<std::string, JsonValue, std::less<>>;
  using Real = double;
  using String = std::string;

  // Deepest nesting of arrays and objects that fromString and operator>> accept; the
  // top-level value is depth 1. Deeper text is refused before it can exhaust the stack.
  static constexpr size_t MAX_DEPTH = 256;

  JsonValue() = default;  // null
  explicit JsonValue(Type type);
  JsonValue(std::nullptr_t) {}
  JsonValue(Bool value) : data_(value) {}
  // Any integer type except bool; the sign is kept (see the class comment).
  template <typename T, typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value,
                                                int>::type = 0>
  JsonValue(T value) : data_(makeInteger(value)) {}
  JsonValue(Real value) : data_(value) {}
  JsonValue(const char* value) : data_(String(value)) {}
  JsonValue(const String& value) : data_(value) {}
  JsonValue(String&& value) : data_(std::move(value)) {}
  JsonValue(const Array& value) : data_(value) {}
  JsonValue(Array&& value) : data_(std::move(value)) {}
  JsonValue(const Object& value);
  JsonValue(Object&& value);

  JsonValue(const JsonValue& other) = default;
  JsonValue(JsonValue&& other) noexcept = default;
  JsonValue& operator=(const JsonValue& other) = default;
  JsonValue& operator=(JsonValue&& other) noexcept = default;
  ~JsonValue() = default;

  Type getType() const;
  bool isArray() const { return getType() == ARRAY; }
  bool isBool() const { return getType() == BOOL; }
  bool isInteger() const { return getType() == INTEGER; }
  bool isNull() const { return getType() == NIL; }
  bool isObject() const { return getType() == OBJECT; }
  bool isReal() const { return getType() == REAL; }
  bool isString() const { return getType() == STRING; }

  Array& getArray();
  const Array& getArray() const;
  Bool getBool() const;
  // The integer's 64-bit pattern (a signed value, or an unsigned one above 2^63 - 1).
  Integer getInteger() const;
  // True when the integer is below zero; false for every unsigned pattern.
  bool isNegativeInteger() const;
  Object& getObject();
  const Object& getObject() const;
  Real getReal() const;
  String& getString();
  const String& getString() const;

  // Arrays and objects: the number of elements or members.
  size_t size() const;

  // Arrays. REQUIRES: index < size() for operator[].
  JsonValue& operator[](size_t index);
  const JsonValue& operator[](size_t index) const;
  JsonValue& pushBack(const JsonValue& value);
  JsonValue& pushBack(JsonValue&& value);

  // Objects. operator() throws std::runtime_error when the member is absent; find
  // returns nullptr instead. insert keeps a member already there and returns it.
  bool contains(StringView key) const;
  JsonValue& operator()(StringView key);
  const JsonValue& operator()(StringView key) const;
  JsonValue* find(StringView key);
  const JsonValue* find(StringView key) const;
  JsonValue& insert(StringView key, const JsonValue& value);
  JsonValue& insert(StringView key, JsonValue&& value);
  JsonValue& set(StringView key, JsonValue&& value);
  bool erase(StringView key);

  // Parses one whole JSON text: exactly one value, white space allowed around it.
  // Throws std::runtime_error on anything else, including nesting deeper than MAX_DEPTH.
  static JsonValue fromString(const std::string& text);
  // Compact JSON text. Throws std::runtime_error for a non-finite real.
  std::string toString() const;

  bool operator==(const JsonValue& other) const;
  bool operator!=(const JsonValue& other) const { return !(*this == other); }

  friend std::ostream& operator<<(std::ostream& out, const JsonValue& value);
  // Reads one JSON value, skipping white space before it and leaving what follows it.
  // On malformed text throws std::runtime_error (the stream's position is then undefined).
  friend std::istream& operator>>(std::istream& in, JsonValue& value);

private:
  struct IntegerValue {
    uint64_t bits;
    bool negative;
    bool operator==(const IntegerValue& other) const {
      return bits == other.bits && negative == other.negative;
    }
  };

  // Deep-copying owner of an object's members (std::map may not hold an incomplete
  // type). An empty object owns no map until a member is added: an array of empty
  // objects from a peer costs no more per element than one of integers.
  class ObjectBox {
  public:
    ObjectBox();
    explicit ObjectBox(Object&& object);
    explicit ObjectBox(const Object& object);
    ObjectBox(const ObjectBox& other);
    ObjectBox(ObjectBox&& other) noexcept = default;
    ObjectBox& operator=(const ObjectBox& other);
    ObjectBox& operator=(ObjectBox&& other) noexcept = default;
    ~ObjectBox();
    Object& get();
    const Object& get() const;

  private:
    std::unique_ptr<Object> object_;
  };

  template <typename T>
  static IntegerValue makeInteger(T value) {
    if (std::is_signed<T>::value && value < 0) {
      return IntegerValue{static_cast<uint64_t>(static_cast<int64_t>(value)), true};
    }
    return IntegerValue{static_cast<uint64_t>(value), false};
  }

  [[noreturn]] static void wrongType(const char* expected);
  Object::iterator insertMember(StringView key, JsonValue&& value);

  // Alternative order matters: getType() maps the index.
  std::variant<std::monostate, Bool, IntegerValue, Real, String, Array, ObjectBox> data_;

  friend class JsonTextReader;
};

}  // namespace Common
