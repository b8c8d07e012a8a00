#pragma once
// Writing the cloud's records with the shared put helpers, and its free-form maps.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_put.h"
#include "cloud/json_read.h"

namespace vorn::cloud::jsonwrite {

using base::json::OJson;

using base::json::PutInt;
using base::json::PutOpt;
using base::json::PutText;
using base::json::PutTexts;
inline void PutMap(OJson& o, const char* key, const JSONMap& v) {
  if (!v.empty()) o[key] = jsonread::MapToJSON(v);
}

}  // namespace vorn::cloud::jsonwrite
