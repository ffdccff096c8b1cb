/*
 * Turns arbitrary bytes into text for messages and formats small parts of messages: quoted paths,
 * row ranges, prefix tests and numbers. printable walks the bytes as UTF-8, keeping each
 * well-formed sequence whole and escaping each other byte on its own. After a bad byte it resumes
 * at the very next byte, so one stray byte costs one escape and does not swallow the valid text
 * after it.
 */
#include "engine/text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vegidx {

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        std::size_t length = 0;
        std::uint32_t lowest = 0;
        if (c < 0x80) {
            length = 1;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2, lowest = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, lowest = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, lowest = 0x10000;
        }
        // A sequence cut short by the end of the text fails here; only its lead byte is escaped,
        // and the bytes after it are tried again.
        bool valid = length > 0 && i + length <= n;
        // The lead byte keeps 7 - length payload bits: for length 2, 0x7F >> 2 = 0x1F keeps five.
        std::uint32_t code = length == 1 ? c : (c & (0x7F >> length));
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (s[i + k] & 0xC0) == 0x80;
            code = (code << 6) | (s[i + k] & 0x3F);
        }
        // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF, and
        // UTF-16 surrogates.
        valid = valid && code >= lowest && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (valid) {
            out.append(text, i, length);
            i += length;
        } else {
            char escaped[5];
            // The buffer fits backslash, x, two hex digits and the terminator.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
            i += 1;
        }
    }
    return out;
}

std::string quoted(const std::string& path) { return "'" + printable(path) + "'"; }

std::string rows_text(int row_offset, int rows) {
    // The end is inclusive: offset 10 with 5 rows gives "rows 10 to 14".
    return "rows " + std::to_string(row_offset) + " to " + std::to_string(row_offset + rows - 1);
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string number_text(double value, int digits) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

}  // namespace vegidx
