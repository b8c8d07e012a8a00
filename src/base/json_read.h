/*
 * Reads typed members out of one parsed JSON object, keeping the first failure instead of
 * returning a status from each call. A caller checks the value with RequireObject, builds a Reader
 * on it, calls a read for each member and finally asks Done whether they all held. The reads share
 * one error state: once it is set, later reads leave their outputs alone. Lists and nested records
 * go through a caller's decode function, whose error message is taken over unchanged.
 */
#pragma once
// Lenient decoding of records: unknown keys ignored, a missing key or null gives the zero value,
// a wrong type is an error (the first one found is kept).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorn::base::json {

// A JSON object of any values; std::map keeps the keys in byte order, as they are written.
using JSONMap = std::map<std::string, Json>;

// For a string under key "n" read as an integer this gives "json: cannot unmarshal string into
// field n of type int64".
inline std::string TypeError(std::string_view key, const Json& v, std::string_view want) {
  return "json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(key) +
         " of type " + std::string(want);
}

// Null reads as the zero value; anything but an object is an error.
inline Status RequireObject(const Json& v, std::string_view type) {
  // Null passes because Find yields nothing on a non-object, so a Reader over null leaves the
  // record as it was constructed.
  if (v.is_null() || v.is_object()) return {};
  return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into Go value of type " +
              std::string(type));
}

class Reader {
 public:
  explicit Reader(const Json& obj) : obj_(obj) {}

  // A missing key or null leaves out untouched here and in the other reads, so the zero value
  // comes from how the caller initialized the field.
  void Text(std::string_view key, std::string& out) {
    if (const Json* v = Member(key, "string", &Json::is_string)) out = v->get<std::string>();
  }
  // A present "" sets the optional to an empty string, which stays distinct from an absent one.
  void OptText(std::string_view key, std::optional<std::string>& out) {
    if (const Json* v = Member(key, "string", &Json::is_string)) out = v->get<std::string>();
  }
  void Int(std::string_view key, int64_t& out) {
    if (auto v = Integer(key)) out = *v;
  }
  void OptInt(std::string_view key, std::optional<int64_t>& out) {
    if (auto v = Integer(key)) out = *v;
  }
  void Float(std::string_view key, double& out) {
    if (const Json* v = Member(key, "float64", &Json::is_number)) out = v->get<double>();
  }
  void Bool(std::string_view key, bool& out) {
    if (const Json* v = Member(key, "bool", &Json::is_boolean)) out = v->get<bool>();
  }
  void Texts(std::string_view key, std::vector<std::string>& out) {
    const Json* v = Member(key, "[]string", &Json::is_array);
    if (!v) return;
    out.clear();
    for (const auto& e : *v) {
      // A null element becomes an empty string rather than being skipped, so positions are kept.
      if (e.is_null()) {
        out.emplace_back();
      } else if (e.is_string()) {
        out.push_back(e.get<std::string>());
      } else {
        // Elements before the bad one stay in out, so its content counts only if Done succeeds.
        Set(TypeError(key, e, "string"));
        return;
      }
    }
  }
  void Map(std::string_view key, JSONMap& out) {
    const Json* v = Member(key, "map[string]interface {}", &Json::is_object);
    if (!v) return;
    out.clear();
    for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = it.value();
  }
  void StringMap(std::string_view key, std::map<std::string, std::string>& out) {
    const Json* v = Member(key, "map[string]string", &Json::is_object);
    if (!v) return;
    out.clear();
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_null()) {
        out[it.key()] = "";
      } else if (it->is_string()) {
        out[it.key()] = it->get<std::string>();
      } else {
        // The error names the entry's own key, not the key of the map.
        Set(TypeError(it.key(), *it, "string"));
        return;
      }
    }
  }
  // decode: Result<T>(const Json&).
  template <class T, class F>
  void List(std::string_view key, std::vector<T>& out, F decode) {
    const Json* v = Member(key, "array", &Json::is_array);
    if (!v) return;
    out.clear();
    for (const auto& e : *v) {
      // Null elements reach decode too; it decides what they mean.
      auto r = decode(e);
      if (!r) {
        Set(r.error().message);
        return;
      }
      out.push_back(std::move(*r));
    }
  }
  template <class T, class F>
  void Record(std::string_view key, T& out, F decode) {
    // Member is not used here because decode does its own type check.
    if (!ok_) return;
    auto it = Find(key);
    if (!it) return;
    auto r = decode(*it);
    if (!r)
      Set(r.error().message);
    else
      out = std::move(*r);
  }
  template <class T, class F>
  void OptRecord(std::string_view key, std::optional<T>& out, F decode) {
    if (!ok_) return;
    auto it = Find(key);
    if (!it) return;
    auto r = decode(*it);
    if (!r)
      Set(r.error().message);
    else
      out = std::move(*r);
  }

  // Records a failure the member checks cannot see (e.g. bad Base64).
  void Invalid(std::string msg) { Set(std::move(msg)); }

  Status Done() const {
    if (ok_) return {};
    return Fail(error_);
  }

 private:
  const Json* Find(std::string_view key) const {
    if (!obj_.is_object()) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const Json* Member(std::string_view key, std::string_view want, bool (Json::*is)() const noexcept) {
    if (!ok_) return nullptr;
    const Json* v = Find(key);
    if (!v) return nullptr;
    if (!(v->*is)()) {
      Set(TypeError(key, *v, want));
      return nullptr;
    }
    return v;
  }
  std::optional<int64_t> Integer(std::string_view key) {
    const Json* v = Member(key, "int64", &Json::is_number);
    if (!v) return std::nullopt;
    if (v->is_number_integer()) {
      // Without this check 9223372036854775808, one above INT64_MAX, would convert to a negative
      // number.
      if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        Set(TypeError(key, *v, "int64"));
        return std::nullopt;
      }
      return v->get<int64_t>();
    }
    // Floating-point values end here, even whole ones such as 3.0.
    Set(TypeError(key, *v, "int64"));
    return std::nullopt;
  }
  void Set(std::string msg) {
    if (!ok_) return;
    ok_ = false;
    error_ = std::move(msg);
  }

  // Held by reference: the JSON value must outlive the Reader.
  const Json& obj_;
  bool ok_ = true;
  std::string error_;
};

// Writes a JSONMap as an object with its keys in byte order.
inline OJson MapToJSON(const JSONMap& m) {
  OJson out = OJson::object();
  // OJson keeps insertion order, so walking the sorted map is what orders the keys.
  for (const auto& [k, v] : m) out[k] = OJson(v);
  return out;
}

}  // namespace vorn::base::json
