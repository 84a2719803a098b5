#pragma once

// The program's one JSON value type: null, boolean, the three number forms (unsigned, negative signed and
// floating point, kept apart), string, array, and object with ordered members.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <new>
#include <vector>

namespace desktop_core::json {

enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

class Value;
struct Member;

using Array = std::vector<Value>;

// Members in the order given (or read). Keys are compared as exact bytes.
// `find` answers the first member with the key; `insert_or_assign` keeps keys unique, `push_back` does not
// look (callers that build from known-distinct keys save the scan).
class Object {
 public:
  using Members = std::vector<Member>;
  using iterator = Members::iterator;
  using const_iterator = Members::const_iterator;

  Object() = default;
  explicit Object(Members members);

  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Replaces the value of an existing member in place (its position stays), else appends.
  Value& insert_or_assign(std::string key, Value value);
  // Appends without checking for an equal key.
  Value& push_back(std::string key, Value value);
  // Removes every member with the key; answers whether one was removed.
  bool erase(std::string_view key);

  // Stable sort by key in ascending byte order (unsigned comparison); nested values are not touched.
  void sort_by_key();

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const;
  void reserve(std::size_t n);
  void clear();
  [[nodiscard]] const Member& operator[](std::size_t i) const;
  [[nodiscard]] Member& operator[](std::size_t i);
  [[nodiscard]] iterator begin();
  [[nodiscard]] iterator end();
  [[nodiscard]] const_iterator begin() const;
  [[nodiscard]] const_iterator end() const;
  [[nodiscard]] const Members& members() const { return members_; }
  [[nodiscard]] Members& members() { return members_; }

  friend bool operator==(const Object& a, const Object& b);

 private:
  Members members_;
};

class Value {
 public:
  Value() noexcept {}  // null
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : kind_(Kind::boolean) { st_.b = b; }
  // A non-negative integer is always held as u64, a negative one as i64, whatever type the caller had.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        kind_ = Kind::i64;
        st_.i = static_cast<std::int64_t>(n);
        return;
      }
    }
    kind_ = Kind::u64;
    st_.u = static_cast<std::uint64_t>(n);
  }
  // Kept as a double even when whole: 5.0 stays a float and is written "5.0".
  Value(double d) noexcept : kind_(Kind::f64) { st_.d = d; }
  Value(std::string s) noexcept : kind_(Kind::string) { new (&st_.s) std::string(std::move(s)); }
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(Array a) noexcept;
  Value(Object o) noexcept;

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_null() const noexcept { return kind_ == Kind::null; }
  [[nodiscard]] bool is_number() const noexcept {
    return kind_ == Kind::u64 || kind_ == Kind::i64 || kind_ == Kind::f64;
  }

  // Each answers nullptr when the value holds another kind.
  [[nodiscard]] const bool* if_bool() const noexcept { return kind_ == Kind::boolean ? &st_.b : nullptr; }
  [[nodiscard]] const std::uint64_t* if_u64() const noexcept { return kind_ == Kind::u64 ? &st_.u : nullptr; }
  [[nodiscard]] const std::int64_t* if_i64() const noexcept { return kind_ == Kind::i64 ? &st_.i : nullptr; }
  [[nodiscard]] const double* if_f64() const noexcept { return kind_ == Kind::f64 ? &st_.d : nullptr; }
  [[nodiscard]] const std::string* if_string() const noexcept { return kind_ == Kind::string ? &st_.s : nullptr; }
  [[nodiscard]] std::string* if_string() noexcept { return kind_ == Kind::string ? &st_.s : nullptr; }
  [[nodiscard]] const Array* if_array() const noexcept { return kind_ == Kind::array ? &st_.a : nullptr; }
  [[nodiscard]] Array* if_array() noexcept { return kind_ == Kind::array ? &st_.a : nullptr; }
  [[nodiscard]] const Object* if_object() const noexcept;
  [[nodiscard]] Object* if_object() noexcept;

  // Any number as a double (integers converted to the nearest double); none for other kinds.
  [[nodiscard]] std::optional<double> to_f64() const noexcept;

  // Member lookup on an object value; nullptr when this is not an object or the member is absent.
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);

  // Numbers compare by form and value: u64 5, i64 and f64 5.0 are three different values.
  friend bool operator==(const Value& a, const Value& b);

 private:
  void destroy() noexcept;
  void construct_from(Value&& other) noexcept;
  void construct_from(const Value& other);

  // A hand-made tagged union: moves, copies and destruction switch inline on the kind, which matters for
  // the reader's and writer's speed.
  union Storage {
    Storage() noexcept {}
    ~Storage() {}
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
    std::string s;
    Array a;
    Object o;
  };
  Kind kind_ = Kind::null;
  Storage st_;
};

struct Member {
  std::string key;
  Value value;

  friend bool operator==(const Member&, const Member&) = default;
};

// Sorts every object inside the value (the value itself included) by key, in ascending byte order. Writers emit
// members in the order held, so this is how a byte-ordered document is made from one built in another order.
void sort_members(Value& value);

// ---- inline definitions that need Member complete ----

inline Object::Object(Members members) : members_(std::move(members)) {}
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }
inline void Object::clear() { members_.clear(); }
inline const Member& Object::operator[](std::size_t i) const { return members_[i]; }
inline Member& Object::operator[](std::size_t i) { return members_[i]; }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

inline Value::Value(Array a) noexcept : kind_(Kind::array) { new (&st_.a) Array(std::move(a)); }
inline Value::Value(Object o) noexcept : kind_(Kind::object) { new (&st_.o) Object(std::move(o)); }
inline const Object* Value::if_object() const noexcept { return kind_ == Kind::object ? &st_.o : nullptr; }
inline Object* Value::if_object() noexcept { return kind_ == Kind::object ? &st_.o : nullptr; }

inline void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::string: st_.s.~basic_string(); break;
    case Kind::array: st_.a.~Array(); break;
    case Kind::object: st_.o.~Object(); break;
    default: break;
  }
  kind_ = Kind::null;
}

inline void Value::construct_from(Value&& other) noexcept {
  switch (other.kind_) {
    case Kind::string: new (&st_.s) std::string(std::move(other.st_.s)); break;
    case Kind::array: new (&st_.a) Array(std::move(other.st_.a)); break;
    case Kind::object: new (&st_.o) Object(std::move(other.st_.o)); break;
    case Kind::boolean: st_.b = other.st_.b; break;
    case Kind::u64: st_.u = other.st_.u; break;
    case Kind::i64: st_.i = other.st_.i; break;
    case Kind::f64: st_.d = other.st_.d; break;
    case Kind::null: break;
  }
  kind_ = other.kind_;
}

inline void Value::construct_from(const Value& other) {
  switch (other.kind_) {
    case Kind::string: new (&st_.s) std::string(other.st_.s); break;
    case Kind::array: new (&st_.a) Array(other.st_.a); break;
    case Kind::object: new (&st_.o) Object(other.st_.o); break;
    case Kind::boolean: st_.b = other.st_.b; break;
    case Kind::u64: st_.u = other.st_.u; break;
    case Kind::i64: st_.i = other.st_.i; break;
    case Kind::f64: st_.d = other.st_.d; break;
    case Kind::null: break;
  }
  kind_ = other.kind_;
}

inline Value::Value(const Value& other) { construct_from(other); }
inline Value::Value(Value&& other) noexcept { construct_from(std::move(other)); }
inline Value::~Value() { destroy(); }

inline Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  if (kind_ != Kind::array && kind_ != Kind::object) {
    destroy();
    construct_from(std::move(other));
  } else {
    // The other value may live inside this one (v = std::move(v[0])): move it out before destroying.
    Value tmp(std::move(other));
    destroy();
    construct_from(std::move(tmp));
  }
  return *this;
}

inline Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value tmp(other);
    destroy();
    construct_from(std::move(tmp));
  }
  return *this;
}

inline bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::null: return true;
    case Kind::boolean: return a.st_.b == b.st_.b;
    case Kind::u64: return a.st_.u == b.st_.u;
    case Kind::i64: return a.st_.i == b.st_.i;
    case Kind::f64: return a.st_.d == b.st_.d;
    case Kind::string: return a.st_.s == b.st_.s;
    case Kind::array: return a.st_.a == b.st_.a;
    case Kind::object: return a.st_.o == b.st_.o;
  }
  return false;
}

}  // namespace desktop_core::json
