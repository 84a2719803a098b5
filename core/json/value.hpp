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
#include <variant>
#include <vector>

namespace desktop_core::json {

// The order of the alternatives is the index of Value's variant.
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
  Value() noexcept = default;  // null
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  // A non-negative integer is always held as u64, a negative one as i64, whatever type the caller had.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        v_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(n);
  }
  // Kept as a double even when whole: 5.0 stays a float and is written "5.0".
  Value(double d) noexcept : v_(d) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) noexcept;
  Value(Object o) noexcept;

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::null; }
  [[nodiscard]] bool is_number() const noexcept {
    return kind() == Kind::u64 || kind() == Kind::i64 || kind() == Kind::f64;
  }

  // Each answers nullptr when the value holds another kind.
  [[nodiscard]] const bool* if_bool() const noexcept { return std::get_if<bool>(&v_); }
  [[nodiscard]] const std::uint64_t* if_u64() const noexcept { return std::get_if<std::uint64_t>(&v_); }
  [[nodiscard]] const std::int64_t* if_i64() const noexcept { return std::get_if<std::int64_t>(&v_); }
  [[nodiscard]] const double* if_f64() const noexcept { return std::get_if<double>(&v_); }
  [[nodiscard]] const std::string* if_string() const noexcept { return std::get_if<std::string>(&v_); }
  [[nodiscard]] std::string* if_string() noexcept { return std::get_if<std::string>(&v_); }
  [[nodiscard]] const Array* if_array() const noexcept;
  [[nodiscard]] Array* if_array() noexcept;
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
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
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

inline Value::Value(Array a) noexcept : v_(std::move(a)) {}
inline Value::Value(Object o) noexcept : v_(std::move(o)) {}
inline const Array* Value::if_array() const noexcept { return std::get_if<Array>(&v_); }
inline Array* Value::if_array() noexcept { return std::get_if<Array>(&v_); }
inline const Object* Value::if_object() const noexcept { return std::get_if<Object>(&v_); }
inline Object* Value::if_object() noexcept { return std::get_if<Object>(&v_); }
inline bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace desktop_core::json
