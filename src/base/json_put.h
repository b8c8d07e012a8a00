#pragma once
// Writing records member by member: a member is left out when it holds its zero value (empty
// text, zero, false, empty list) or, for an optional, when it is absent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace vorn::base::json {

inline void PutText(OJson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
inline void PutInt(OJson& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}
inline void PutBool(OJson& o, const char* key, bool v) {
  if (v) o[key] = true;
}
inline void PutOpt(OJson& o, const char* key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}
inline void PutOpt(OJson& o, const char* key, const std::optional<int64_t>& v) {
  if (v) o[key] = *v;
}
inline void PutTexts(OJson& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}
// A list of records, each written by write(const T&) -> OJson.
template <class T, class F>
OJson RecordList(const std::vector<T>& items, F write) {
  OJson a = OJson::array();
  for (const auto& item : items) a.push_back(write(item));
  return a;
}
template <class T, class F>
void PutRecords(OJson& o, const char* key, const std::vector<T>& items, F write) {
  if (!items.empty()) o[key] = RecordList(items, write);
}

}  // namespace vorn::base::json
