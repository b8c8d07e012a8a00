#pragma once
// Where Cursor keeps its global state database.
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::ingest::cursor {

// ${XDG_CONFIG_HOME:-<home>/.config}/Cursor/User/globalStorage/state.vscdb for the user's home
// directory; the file need not exist.
Result<std::string> DefaultVSCDBPath();

// The same for a given home directory; empty when home is blank.
std::string VSCDBPath(std::string_view home);

}  // namespace vorn::ingest::cursor
