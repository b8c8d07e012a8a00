#pragma once
// Text from outside (the repository, a transcript, a model, a peer) made safe to print.
#include <string>
#include <string_view>

namespace vorn::termstyle {

// Every control character but tab and line feed (C0, DEL, C1, so every escape sequence) and
// every byte that is not UTF-8 shown as \xNN; only our own styling writes escapes.
std::string ShowControls(std::string_view s);

}  // namespace vorn::termstyle
