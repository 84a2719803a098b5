/*
 * Out-of-line parts of the JSON value: member lookup and editing, number conversion and key
 * sorting. An object is a plain vector of members, so lookup is a linear scan, and the pointers
 * and references handed out hold only until that vector grows or shifts.
 */
#include "core/json/value.hpp"

#include <algorithm>
#include <cstring>

namespace desktop_core::json {

namespace {

// Byte order: std::string_view's compare uses char_traits<char>, which compares as unsigned char.
bool key_less(const Member& a, const Member& b) { return std::string_view(a.key) < std::string_view(b.key); }

}  // namespace

const Value* Object::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// The arguments arrive by value, so one copied from a member of this same object is complete
// before the vector can reallocate.
Value& Object::insert_or_assign(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return members_.emplace_back(Member{std::move(key), std::move(value)}).value;
}

Value& Object::push_back(std::string key, Value value) {
  return members_.emplace_back(Member{std::move(key), std::move(value)}).value;
}

bool Object::erase(std::string_view key) {
  auto removed = std::erase_if(members_, [key](const Member& m) { return m.key == key; });
  return removed > 0;
}

void Object::sort_by_key() {
  // One linear pass spares an ordered object the sort. Stability keeps equal keys in their order,
  // so find answers the same member before and after.
  if (!std::is_sorted(members_.begin(), members_.end(), key_less)) {
    std::stable_sort(members_.begin(), members_.end(), key_less);
  }
}

std::optional<double> Value::to_f64() const noexcept {
  switch (kind()) {
    // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
    case Kind::u64: return static_cast<double>(*if_u64());
    case Kind::i64: return static_cast<double>(*if_i64());
    case Kind::f64: return *if_f64();
    default: return std::nullopt;
  }
}

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  return o == nullptr ? nullptr : o->find(key);
}

Value* Value::find(std::string_view key) {
  Object* o = if_object();
  return o == nullptr ? nullptr : o->find(key);
}

void sort_members(Value& value) {
  // An explicit stack: values built by code may nest deeper than any reader allows.
  std::vector<Value*> pending{&value};
  while (!pending.empty()) {
    Value* v = pending.back();
    pending.pop_back();
    if (Array* a = v->if_array()) {
      for (Value& e : *a) {
        if (e.kind() == Kind::array || e.kind() == Kind::object) pending.push_back(&e);
      }
    } else if (Object* o = v->if_object()) {
      // Sorting has to come before the member addresses are pushed, because it moves values
      // between slots and would leave stored pointers at the wrong ones.
      o->sort_by_key();
      for (Member& m : *o) {
        if (m.value.kind() == Kind::array || m.value.kind() == Kind::object) pending.push_back(&m.value);
      }
    }
  }
}

}  // namespace desktop_core::json
