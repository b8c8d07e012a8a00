#pragma once
// The cloud's records are decoded with the shared lenient reader.
#include "base/json_read.h"

namespace vorn::cloud {

using JSONMap = base::json::JSONMap;

namespace jsonread {

using base::json::Json;
using base::json::MapToJSON;
using base::json::Reader;
using base::json::RequireObject;
using base::json::TypeError;

}  // namespace jsonread
}  // namespace vorn::cloud
