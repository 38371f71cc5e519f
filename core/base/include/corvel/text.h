// Text rules shared by the modules that read outside text: environment values, paths shown to the user.
#pragma once

#include <string>
#include <string_view>

namespace corvel::text {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8, with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True for the characters Unicode classes as white space (tab to carriage return, space, U+0085,
// no-break spaces, the typographic spaces, line and paragraph separators, ideographic space).
bool is_unicode_space(char32_t c);

// The text without Unicode white space at either end. The text must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view utf8);

}  // namespace corvel::text
