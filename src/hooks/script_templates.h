#pragma once
// The shell templates under src/hooks/scripts/, embedded at build time, and the one function that
// fills them in.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "hook_templates.h"

namespace vorn::hooks {

// Each {{KEY}} of text replaced by its value; a key without one is left as it stands. A
// placeholder alone on its line whose value is whole lines (ends with a newline) takes the
// line's own end with it, and an empty value the whole line.
std::string fillTemplate(std::string_view text,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> values);

}  // namespace vorn::hooks
