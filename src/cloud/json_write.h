#pragma once
// Writing the cloud's records: a member is left out when it holds its zero value, and an
// optional one only when it is absent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "cloud/json_read.h"

namespace vorn::cloud::jsonwrite {

using base::json::OJson;

inline void PutText(OJson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
inline void PutInt(OJson& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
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
inline void PutMap(OJson& o, const char* key, const JSONMap& v) {
  if (!v.empty()) o[key] = jsonread::MapToJSON(v);
}

}  // namespace vorn::cloud::jsonwrite
