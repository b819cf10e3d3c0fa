#pragma once
// What text takes in a sans-serif font, from the widths of its kinds of characters (in font
// sizes, the widest of the common fonts' own), so that a plot's label is laid out where it
// fits. UTF-8: a character of several bytes counts once.

#include <string>

double TextWidth(const std::string& text, double size);
