/*
 * Implements access to a JSON tree whose content sits in one variant: a getter checks which
 * alternative is present and hands out its content, or throws through wrongType. Object members
 * live in a box that may hold no map; const reads then see a shared empty map, while mutable
 * access creates a real one. Name lookups go through the const find, and insertions use one
 * ordered search for both the duplicate check and the insertion position. References handed out
 * point into the tree, so they last only as long as the element or member they refer to.
 */
#include "serialization/JsonValue.h"

#include <stdexcept>

namespace Common {

namespace {
// Lets the map, whose std::less<> compares mixed string types, be searched without building a
// std::string. The result borrows the key's bytes.
std::string_view view(StringView key) {
  return std::string_view(key.getData(), key.getSize());
}
}  // namespace

JsonValue::ObjectBox::ObjectBox() {}
JsonValue::ObjectBox::ObjectBox(Object&& object) : object_(new Object(std::move(object))) {}
JsonValue::ObjectBox::ObjectBox(const Object& object) : object_(new Object(object)) {}
// A box without a map copies to another box without one.
JsonValue::ObjectBox::ObjectBox(const ObjectBox& other)
    : object_(other.object_ ? new Object(*other.object_) : nullptr) {}
JsonValue::ObjectBox& JsonValue::ObjectBox::operator=(const ObjectBox& other) {
  if (this != &other) {
    // The copy is complete before reset frees the old map, so other may lie inside the tree being
    // replaced, and a throwing copy leaves this box unchanged.
    object_.reset(other.object_ ? new Object(*other.object_) : nullptr);
  }
  return *this;
}
JsonValue::ObjectBox::~ObjectBox() = default;

// Creates the map on first mutable access, even if the caller only reads. A moved-from box has no
// map either and gets a new one here.
JsonValue::Object& JsonValue::ObjectBox::get() {
  if (!object_) {
    object_.reset(new Object);
  }
  return *object_;
}

const JsonValue::Object& JsonValue::ObjectBox::get() const {
  // Shared by all boxes without a map, so it must stay const.
  static const Object empty;
  return object_ ? *object_ : empty;
}

JsonValue::JsonValue(Type type) {
  switch (type) {
    case ARRAY:
      data_ = Array();
      break;
    case BOOL:
      data_ = false;
      break;
    case INTEGER:
      data_ = IntegerValue{0, false};
      break;
    case NIL:
      // data_ already holds monostate, the null alternative.
      break;
    case OBJECT:
      data_ = ObjectBox();
      break;
    case REAL:
      data_ = 0.0;
      break;
    case STRING:
      data_ = String();
      break;
    default:
      throw std::runtime_error("JsonValue: invalid type");
  }
}

JsonValue::JsonValue(const Object& value) : data_(ObjectBox(value)) {}
JsonValue::JsonValue(Object&& value) : data_(ObjectBox(std::move(value))) {}

JsonValue::Type JsonValue::getType() const {
  // Listed in the variant's order, not the enum's: index 0 is monostate and maps to NIL, whose
  // enum value is 3.
  static const Type types[] = {NIL, BOOL, INTEGER, REAL, STRING, ARRAY, OBJECT};
  return types[data_.index()];
}

void JsonValue::wrongType(const char* expected) {
  throw std::runtime_error(std::string("JsonValue type is not ") + expected);
}

JsonValue::Array& JsonValue::getArray() {
  if (Array* a = std::get_if<Array>(&data_)) return *a;
  // wrongType is [[noreturn]], so no path runs off the end without a return value; the other
  // getters rely on this too.
  wrongType("ARRAY");
}

const JsonValue::Array& JsonValue::getArray() const {
  if (const Array* a = std::get_if<Array>(&data_)) return *a;
  wrongType("ARRAY");
}

JsonValue::Bool JsonValue::getBool() const {
  if (const Bool* b = std::get_if<Bool>(&data_)) return *b;
  wrongType("BOOL");
}

JsonValue::Integer JsonValue::getInteger() const {
  if (const IntegerValue* i = std::get_if<IntegerValue>(&data_)) return static_cast<Integer>(i->bits);
  wrongType("INTEGER");
}

bool JsonValue::isNegativeInteger() const {
  if (const IntegerValue* i = std::get_if<IntegerValue>(&data_)) return i->negative;
  wrongType("INTEGER");
}

JsonValue::Object& JsonValue::getObject() {
  if (ObjectBox* o = std::get_if<ObjectBox>(&data_)) return o->get();
  wrongType("OBJECT");
}

const JsonValue::Object& JsonValue::getObject() const {
  if (const ObjectBox* o = std::get_if<ObjectBox>(&data_)) return o->get();
  wrongType("OBJECT");
}

JsonValue::Real JsonValue::getReal() const {
  if (const Real* r = std::get_if<Real>(&data_)) return *r;
  wrongType("REAL");
}

JsonValue::String& JsonValue::getString() {
  if (String* s = std::get_if<String>(&data_)) return *s;
  wrongType("STRING");
}

const JsonValue::String& JsonValue::getString() const {
  if (const String* s = std::get_if<String>(&data_)) return *s;
  wrongType("STRING");
}

size_t JsonValue::size() const {
  if (const Array* a = std::get_if<Array>(&data_)) return a->size();
  // o is a pointer to const, so counting the members of an empty object doesn't create a map.
  if (const ObjectBox* o = std::get_if<ObjectBox>(&data_)) return o->get().size();
  throw std::runtime_error("JsonValue type is not ARRAY or OBJECT");
}

JsonValue& JsonValue::operator[](size_t index) {
  // at() checks the range and throws std::out_of_range, whereas a value that isn't an array throws
  // std::runtime_error.
  return getArray().at(index);
}
const JsonValue& JsonValue::operator[](size_t index) const {
  return getArray().at(index);
}

// The returned reference is lost when a later pushBack makes the vector reallocate.
JsonValue& JsonValue::pushBack(const JsonValue& value) {
  Array& array = getArray();
  array.push_back(value);
  return array.back();
}

JsonValue& JsonValue::pushBack(JsonValue&& value) {
  Array& array = getArray();
  array.push_back(std::move(value));
  return array.back();
}

// Throws if this isn't an object, rather than returning false.
bool JsonValue::contains(StringView key) const {
  return find(key) != nullptr;
}

JsonValue& JsonValue::operator()(StringView key) {
  JsonValue* value = find(key);
  if (value == nullptr) {
    throw std::runtime_error("JsonValue has no member \"" + key.toString() + "\"");
  }
  return *value;
}

const JsonValue& JsonValue::operator()(StringView key) const {
  const JsonValue* value = find(key);
  if (value == nullptr) {
    throw std::runtime_error("JsonValue has no member \"" + key.toString() + "\"");
  }
  return *value;
}

// Uses the const overload so that a failed lookup creates no map. Casting const away is valid
// because this object isn't const here.
JsonValue* JsonValue::find(StringView key) {
  return const_cast<JsonValue*>(static_cast<const JsonValue&>(*this).find(key));
}

const JsonValue* JsonValue::find(StringView key) const {
  const Object& object = getObject();  // an empty object stays without a map
  auto it = object.find(view(key));
  return it == object.end() ? nullptr : &it->second;
}

// Moves from value only when the name is new: inserting "a" as 2 over an existing 1 returns the
// member holding 1 and leaves value intact.
JsonValue::Object::iterator JsonValue::insertMember(StringView key, JsonValue&& value) {
  Object& object = getObject();
  // Finds the first name not below key, which is either the match or the hint for emplace_hint.
  // With "a" and "c" present, "b" lands on "c".
  auto it = object.lower_bound(view(key));
  if (it != object.end() && it->first == view(key)) {
    return it;
  }
  return object.emplace_hint(it, key.toString(), std::move(value));
}

JsonValue& JsonValue::insert(StringView key, const JsonValue& value) {
  // The copy is made even if the name exists, and is then discarded.
  return insertMember(key, JsonValue(value))->second;
}

JsonValue& JsonValue::insert(StringView key, JsonValue&& value) {
  return insertMember(key, std::move(value))->second;
}

// Unlike insert, replaces the content of an existing member; references to that member stay valid
// and see the new value.
JsonValue& JsonValue::set(StringView key, JsonValue&& value) {
  Object& object = getObject();
  auto it = object.lower_bound(view(key));
  if (it != object.end() && it->first == view(key)) {
    it->second = std::move(value);
    return it->second;
  }
  return object.emplace_hint(it, key.toString(), std::move(value))->second;
}

bool JsonValue::erase(StringView key) {
  // An empty array also has size 0, so the shortcut still needs getObject(), which throws for it.
  if (size() == 0) {
    getObject();  // the kind check
    return false;
  }
  Object& object = getObject();
  auto it = object.find(view(key));
  if (it == object.end()) {
    return false;
  }
  object.erase(it);
  return true;
}

bool JsonValue::operator==(const JsonValue& other) const {
  // Kinds must match first, so integer 1 and real 1.0 differ. The getters below can then read
  // other without throwing.
  if (data_.index() != other.data_.index()) {
    return false;
  }
  if (isObject()) {
    return getObject() == other.getObject();
  }
  if (isArray()) {
    return getArray() == other.getArray();
  }
  switch (getType()) {
    case NIL:
      return true;
    case BOOL:
      return getBool() == other.getBool();
    case INTEGER:
      // Compares the sign as well as the bits, which keeps -1 and 2^64 - 1 apart.
      return std::get<IntegerValue>(data_) == std::get<IntegerValue>(other.data_);
    case REAL:
      // Ordinary double comparison: 0.0 equals -0.0, and a NaN is unequal even to itself.
      return getReal() == other.getReal();
    case STRING:
      return getString() == other.getString();
    default:
      return false;
  }
}

}  // namespace Common
