// The one place where the Windows build converts between the program's UTF-8
// text and the UTF-16 of the wide Win32 functions, and where it turns a Win32
// error code into the system's own text.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

// The system's text for a Win32 error code (FormatMessageW), in UTF-8 and
// without the line break Windows puts at its end; the code in figures when the
// system has no text for it.
std::string win32_error_text(unsigned long code);

}  // namespace qv
