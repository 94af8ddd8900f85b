#pragma once
// SqlBindings: the parameters of an SQL EXECUTE (body key 0x41).
//
// Accepted forms and what they become on the wire:
//   - a record type (see SqlRecord below): an array with one one-entry map
//     per field, in field order, {":" + lower-case field name: value};
//   - a list of SqlBind: an array of the same length; a named bind
//     (KeyValueBind) becomes {":" + Key: Value}, a positional one is written
//     generically;
//   - a list of KeyValueBind: an array of {":" + Key: Value};
//   - a msgpack::Value: an array is a list of positional binds; a map must be
//     keyed by text and becomes an array of {":" + key: value} in the map's
//     order (any other map fails with "failed to encode map: wrong format");
//     any other kind fails with "failed to encode SQL bindings: a value must
//     be a list or a map".
// The default is the empty list. Errors are reported by Encode, i.e. when
// the request is sent; nothing malformed is ever written.
//
// Binding a record:
//   struct User { int64_t id; std::string name; };
//   template <> struct gxr::korvel::SqlRecord<User> {
//     static constexpr std::array<std::string_view, 2> kFieldNames = {"Id", "Name"};
//     static std::vector<msgpack::Value> FieldValues(const User& u) { return {u.id, u.name}; }
//   };
//   auto req = NewExecuteRequest("SELECT * FROM t WHERE id = :id").Args(SqlBindings::FromRecord(user));
// The lower-cased names of a record type are computed once per type, on its
// first binding, and shared by every connection and thread afterwards.
//
// Thread-safety: a plain value; FromRecord may run on any thread.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "msgpack/encoder.h"
#include "msgpack/value.h"

namespace gxr::korvel {

// A named binding.
struct KeyValueBind {
  std::string Key;
  msgpack::Value Value;
};

// One element of a list of bindings: a positional value or a named one.
class SqlBind {
 public:
  // Anything a msgpack::Value is made from (5, "text", Value::Uint64(7), ...).
  template <class T>
    requires(std::is_constructible_v<msgpack::Value, T&&> &&
             !std::is_same_v<std::decay_t<T>, KeyValueBind>)
  SqlBind(T&& v) : v_(msgpack::Value(std::forward<T>(v))) {}  // NOLINT: implicit by design
  SqlBind(KeyValueBind b) : v_(std::move(b)) {}                // NOLINT
  const msgpack::Value* positional() const { return std::get_if<msgpack::Value>(&v_); }
  const KeyValueBind* named() const { return std::get_if<KeyValueBind>(&v_); }

 private:
  std::variant<msgpack::Value, KeyValueBind> v_;
};

// Specialise for a record type T to bind it by field names (see the top).
template <class T>
struct SqlRecord;

namespace internal {
// Lower-cases ASCII letters (field names are identifiers).
std::string LowerName(std::string_view name);

// The ":"-prefixed lower-case names of record type T, computed once per type.
// A function-local static is initialised exactly once even under concurrent
// first use, so every thread then reads the same cached names.
template <class T>
const std::vector<std::string>& RecordBindNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (std::string_view n : SqlRecord<T>::kFieldNames) out.push_back(":" + LowerName(n));
    return out;
  }();
  return names;
}
}  // namespace internal

class SqlBindings {
 public:
  // The empty list.
  SqlBindings() : v_(msgpack::Value::MakeArray()) {}
  SqlBindings(msgpack::Value v) : v_(std::move(v)) {}                 // NOLINT
  SqlBindings(std::vector<SqlBind> binds) : v_(std::move(binds)) {}   // NOLINT
  SqlBindings(std::vector<KeyValueBind> binds) : v_(Named{std::move(binds)}) {}  // NOLINT
  SqlBindings(std::initializer_list<SqlBind> binds)                   // NOLINT
      : v_(std::vector<SqlBind>(binds)) {}

  template <class T>
  static SqlBindings FromRecord(const T& record) {
    const std::vector<std::string>& names = internal::RecordBindNames<T>();
    std::vector<msgpack::Value> values = SqlRecord<T>::FieldValues(record);
    SqlBindings out;
    if (values.size() != names.size()) {
      out.v_ = Invalid{"failed to encode SQL bindings: record has " +
                       std::to_string(values.size()) + " values for " +
                       std::to_string(names.size()) + " field names"};
      return out;
    }
    std::vector<KeyValueBind> binds;
    binds.reserve(names.size());
    // The cached names already carry the ":" prefix.
    for (size_t i = 0; i < names.size(); ++i) binds.push_back({names[i], std::move(values[i])});
    out.v_ = Named{std::move(binds), /*prefixed=*/true};
    return out;
  }

  // Writes the bindings array, or fails without writing anything.
  gxr::Status Encode(msgpack::Encoder& enc) const;

 private:
  struct Named {
    std::vector<KeyValueBind> binds;
    bool prefixed = false;  // keys already start with ":"
  };
  struct Invalid {
    std::string text;
  };
  std::variant<msgpack::Value, std::vector<SqlBind>, Named, Invalid> v_;
};

}  // namespace gxr::korvel
