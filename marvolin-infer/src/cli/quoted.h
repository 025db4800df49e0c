#pragma once
// The quoted form in which messages show a text that came from outside.
#include <string>
#include <string_view>

#include "platform/common/utf8.h"

namespace marvolin::infer::cli {

// Double quotes around `text`; `"` and `\` get a backslash; tab, CR, LF and NUL become \t \r \n \0;
// control, format, surrogate, private-use, unassigned and separator characters other than the
// plain space, and combining marks (Mn, Me), become \u{hex}; bytes that are not valid UTF-8
// become \x{hh}, one escape per byte. Everything else is copied unchanged.
// Called unqualified with a std::string argument, argument-dependent lookup also sees
// std::quoted; the overloads below make ours the better match for the usual argument types.
std::string quoted(std::string_view text);
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
inline bool is_valid_utf8(std::string_view text) { return utf8::valid(text); }

}  // namespace marvolin::infer::cli
