// JSON the way the system writes it: fields in the order they were added,
// "<", ">", "&" escaped, non-ASCII as UTF-8, numbers in their shortest form;
// and typed reading with errors that name the field.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/error.hpp"

namespace zm::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// Compact when indent is 0, else every level indented by that many blanks.
std::string Write(const Value& v, int indent = 0);
Result<Value> Parse(std::string_view text);

// Reading a value into a typed field. A null keeps the zero value.
Result<void> Read(const Value& v, std::string& out);
Result<void> Read(const Value& v, bool& out);
Result<void> Read(const Value& v, int& out);
Result<void> Read(const Value& v, int64_t& out);
Result<void> Read(const Value& v, double& out);

template <class T>
Result<void> Read(const Value& v, std::vector<T>& out);
template <class T>
Result<void> Read(const Value& v, std::optional<T>& out);
template <class T>
Result<void> Read(const Value& v, std::map<std::string, T>& out);

// Reads the known keys of an object; unknown keys are ignored, missing ones
// keep their values. The first failure is kept and reported by Finish.
class ObjectReader {
 public:
  explicit ObjectReader(const Value& v);

  template <class T>
  ObjectReader& Field(std::string_view key, T& out) {
    if (!err_ && obj_) {
      if (const Value* v = obj_->if_contains(key)) {
        if (auto r = Read(*v, out); !r) err_ = Wrap(fieldName(key), r.error());
      }
    }
    return *this;
  }
  Result<void> Finish() const;

 private:
  static std::string fieldName(std::string_view key);
  const Object* obj_ = nullptr;
  std::optional<Error> err_;
};

Error TypeError(const Value& v, std::string_view expected);

template <class T>
Result<void> Read(const Value& v, std::vector<T>& out) {
  out.clear();
  if (v.is_null()) return Ok();
  const Array* a = v.if_array();
  if (!a) return Fail(TypeError(v, "список"));
  out.resize(a->size());
  for (size_t i = 0; i < a->size(); ++i)
    if (auto r = Read((*a)[i], out[i]); !r) return Fail(Wrap(fmt::format("элемент {}", i), r.error()));
  return Ok();
}

template <class T>
Result<void> Read(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return Ok();
  }
  out.emplace();
  return Read(v, *out);
}

template <class T>
Result<void> Read(const Value& v, std::map<std::string, T>& out) {
  out.clear();
  if (v.is_null()) return Ok();
  const Object* o = v.if_object();
  if (!o) return Fail(TypeError(v, "объект"));
  for (const auto& kv : *o) {
    T item{};
    if (auto r = Read(kv.value(), item); !r)
      return Fail(Wrap(fmt::format("ключ «{}»", std::string_view(kv.key())), r.error()));
    out.insert_or_assign(std::string(kv.key()), std::move(item));
  }
  return Ok();
}

// Decodes text into a record that has a Read overload.
template <class T>
Result<void> Decode(std::string_view text, T& out) {
  auto v = Parse(text);
  if (!v) return Fail(v.error());
  return Read(*v, out);
}

// The same object with its keys in sorted order, as maps are written.
Object Sorted(Object o);

// An array of strings, or null when the list is absent.
Value StringList(const std::optional<std::vector<std::string>>& list);
Value StringList(const std::vector<std::string>& list);

}  // namespace zm::json
