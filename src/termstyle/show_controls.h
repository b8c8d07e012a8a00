#pragma once
// Text from outside (the repository, a transcript, a model, a peer) made safe to print.
#include <string>
#include <string_view>

namespace vorn::termstyle {

// Every control character but tab and line feed (C0, DEL, C1, so every escape sequence) and
// every byte that is not UTF-8 shown as \xNN, and every bidirectional control (U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069) as \uNNNN; only our own styling writes escapes.
std::string ShowControls(std::string_view s);

}  // namespace vorn::termstyle
