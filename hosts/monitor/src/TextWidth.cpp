/*
 * Adds up a fixed width for each character by its kind, consulting no font.
 */
#include "TextWidth.h"

double TextWidth(const std::string& text, double size) {
    double width = 0;
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would miss the 0.9 case.
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u & 0xC0) == 0x80) continue;  // inside a character of several bytes
        if (u >= 0x80) width += 0.9;       // an arrow, a sign
        else if (c == ' ') width += 0.35;
        else if (std::string("il.,:;!|/()'-").find(c) != std::string::npos) width += 0.4;
        else if (c == 'r' || c == 't' || c == 'f') width += 0.45;
        else if (c == 'm' || c == 'w') width += 1.0;
        else if (c >= 'A' && c <= 'Z') width += 0.8;
        else width += 0.66;
    }
    // "Il" at size 12 gives (0.8 + 0.4) * 12 = 14.4; empty text gives 0.
    return width * size;
}
