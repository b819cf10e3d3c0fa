/*
 * Suggests a known word for a mistyped one by edit distance. Nearest lowers both sides, measures
 * each candidate with Edits and keeps the closest; DidYouMean wraps the result as text to append
 * to an error, or gives an empty string.
 */
#include "Nearest.h"

#include <algorithm>

#include "Lexer.h"

namespace hostcommon {
namespace {

const std::size_t kMostEdits = 2;

// The edits from a to b: letters changed, added or dropped, and neighbours swapped.
std::size_t Edits(const std::string& a, const std::string& b) {
    // d[i][j] is the edits from the first i letters of a to the first j of b; row and column 0 are
    // pure additions or drops.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // A swap of neighbours costs one: "sned" to "send" is 1, where two changes would make
            // 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::string Nearest(const std::string& typed, const std::vector<std::string>& words) {
    const std::string lower = Lower(typed);
    std::string best;
    std::size_t bestEdits = kMostEdits + 1;
    for (const std::string& word : words) {
        const std::size_t edits = Edits(lower, Lower(word));
        if (edits == 0) return {};
        // Strictly fewer, so the first of equals stays. The length test keeps "ab" from suggesting
        // "cd", two edits away with no letter in common.
        if (edits < bestEdits && edits < lower.size()) {
            best = word;
            bestEdits = edits;
        }
    }
    return best;
}

std::string DidYouMean(const std::string& typed, const std::vector<std::string>& words) {
    const std::string nearest = Nearest(typed, words);
    return nearest.empty() ? std::string() : " (did you mean '" + nearest + "'?)";
}

}  // namespace hostcommon
