#pragma once
// The nearest of a host's own words to one it does not know, for the error that tells a typo:
// "unknown command 'sned' (did you mean 'send'?)".

#include <string>
#include <vector>

namespace hostcommon {

// The word of words (compared in lower case) one or two edits from typed (a letter changed,
// added, dropped, or two side by side swapped), and fewer edits than typed has letters; the
// first of the nearest, or "" when none is that near (or typed is one of them).
std::string Nearest(const std::string& typed, const std::vector<std::string>& words);
// " (did you mean 'WORD'?)" for the nearest word, or "".
std::string DidYouMean(const std::string& typed, const std::vector<std::string>& words);

}  // namespace hostcommon
