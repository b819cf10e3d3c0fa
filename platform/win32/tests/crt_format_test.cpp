// Wide formatting with the Microsoft runtime's meaning of %s and %c, cut lines, and UTF-8.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "win32/Crt.h"

namespace {

// Runs tables of inputs through FormatWide and WideToUtf8 and compares both the text and the
// returned length. A format row keeps its call as a lambda, because the arguments differ in number
// and type from row to row while the loop supplies the buffer and its size. The same row type
// serves the tests where everything fits and those where the line is cut. Buffers are filled with
// # beforehand where a test has to show that nothing beyond the given size was written.
struct FormatCase {
    const char* what;
    std::function<size_t(WCHAR*, size_t)> format;
    std::wstring expected;
};

TEST(CrtFormat, ConversionsGiveTheMicrosoftRuntimesText) {
    // Above the largest LONG, 2147483647, so reading it as signed would print -294967296 instead.
    const DWORD bigDword = 4000000000u;
    const LONG negativeLong = -5;
    // Some expected texts need working out. Precision cuts before width pads: %5.2hs takes xy from
    // xyz, then adds three spaces. Short sizes keep the low bits: 70000 - 65536 = 4464 for %hd,
    // and 300 - 256 = 44 for %hhu. 2.25 lies exactly between two one-digit results and goes to the
    // even digit, 2.2. An unknown conversion and a lone percent at the end are copied as they
    // stand.
    const std::vector<FormatCase> cases = {
        {"%s takes wide", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"[%s]", L"abc"); }, L"[abc]"},
        {"%ls and %ws take wide",
         [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%ls %ws", L"x", L"y"); }, L"x y"},
        {"%hs and %S take narrow",
         [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%hs %S", "p", "q"); }, L"p q"},
        {"%lS takes wide", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%lS", L"w"); }, L"w"},
        {"left-aligned width", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%-10s|", L"abc"); }, L"abc       |"},
        {"right-aligned width", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%6s|", L"abc"); }, L"   abc|"},
        {"precision", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%.3s", L"abcdef"); }, L"abc"},
        {"star width", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%*s|", 5, L"ab"); }, L"   ab|"},
        {"negative star width aligns left",
         [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%*s|", -5, L"ab"); }, L"ab   |"},
        {"star precision", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%.*s", 2, L"abcdef"); }, L"ab"},
        {"narrow precision and width",
         [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%5.2hs|", "xyz"); }, L"   xy|"},
        {"null text", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%s", static_cast<WCHAR*>(nullptr)); }, L"(null)"},
        {"characters",
         [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%c%lc%hc%C%3c", L'a', L'b', 'c', 'd', L'e'); }, L"abcd  e"},
        {"integers", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%d %i %05d %+d", -5, 7, 42, 3); }, L"-5 7 00042 +3"},
        {"hex and octal", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%x %08X %#o", 255, 0xBEEF, 8); }, L"ff 0000BEEF 010"},
        {"%lu reads a 32-bit DWORD",
         [=](WCHAR* b, size_t n) { return FormatWide(b, n, L"%lu %ld", bigDword, negativeLong); }, L"4000000000 -5"},
        {"64-bit sizes",
         [](WCHAR* b, size_t n) {
             // Each argument has the size its conversion reads. %Id takes a pointer-sized integer,
             // hence the cast: a bare -2 would be passed as an int.
             return FormatWide(b, n, L"%lld %I64u %zu %Id", LLONG_MIN, ULLONG_MAX, static_cast<size_t>(4000000000u),
                               static_cast<ptrdiff_t>(-2));
         },
         L"-9223372036854775808 18446744073709551615 4000000000 -2"},
        {"short sizes", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%hd %hhu", 70000, 300); }, L"4464 44"},
        {"the trace file's line", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%10.4f; %s", 12.5, L"ST: Run"); },
         L"   12.5000; ST: Run"},
        {"floating point", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%e %g %.1Lf", 1234.5, 0.5, 2.25L); },
         L"1.234500e+03 0.5 2.2"},
        {"percent and unknown conversions",
         [](WCHAR* b, size_t n) { return FormatWide(b, n, L"100%% %y %"); }, L"100% %y %"},
        {"no arguments", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"ST: InitInstance"); }, L"ST: InitInstance"},
        {"non-ASCII wide text",
         [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%s", L"Gr\u00fc\u00dfe \u4e16\u754c \U0001F600"); },
         L"Gr\u00fc\u00dfe \u4e16\u754c \U0001F600"},
        {"non-ASCII width counts characters",
         [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%-4s|", L"\u00fc\u00df"); }, L"\u00fc\u00df  |"},
        {"non-ASCII format text", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"\u00e4%d\u00f6", 1); }, L"\u00e41\u00f6"},
        {"non-ASCII narrow text is UTF-8",
         [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%hs", "Gr\xc3\xbc\xc3\x9f" "e \xe4\xb8\x96"); },
         L"Gr\u00fc\u00dfe \u4e16"},
        {"narrow precision counts characters",
         [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%.2hs", "\xc3\xbc" "ber"); }, L"\u00fcb"},
        {"invalid narrow text", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%hs", "a\xff" "b"); }, L"a\ufffdb"},
    };
    for (const FormatCase& c : cases) {
        // Must hold the longest expected line and its terminator, or the row would be cut; the
        // 64-bit row needs 55 characters.
        WCHAR buffer[128];
        const size_t written = c.format(buffer, 128);
        EXPECT_EQ(std::wstring(buffer), c.expected) << c.what;
        // Both sides count WCHAR units, so a character stored as a surrogate pair counts as two on
        // each.
        EXPECT_EQ(written, c.expected.size()) << c.what;
    }
}

TEST(CrtFormat, PercentNWritesNothing) {
    int position = -1;
    WCHAR buffer[16];
    // The pointer must still be consumed although nothing is stored through it; otherwise %d would
    // read the pointer instead of 5.
    FormatWide(buffer, 16, L"ab%ncd%d", &position, 5);
    EXPECT_EQ(std::wstring(buffer), L"abcd5");
    EXPECT_EQ(position, -1);
}

// A line that does not fit is cut at count - 1 characters and terminated, and nothing past
// count is touched, however the overflowing part was produced.
TEST(CrtFormat, LongLinesAreCutAndTerminatedInsideTheBuffer) {
    // The lambda below captures this by reference, so it has to outlive the loop.
    const std::wstring longText(3000, L'x');
    const std::vector<FormatCase> cases = {
        {"text", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%s", L"abcdefghij"); }, L"abcdefg"},
        {"format text", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"0123456789"); }, L"0123456"},
        {"number", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"ab%d", 123456789); }, L"ab12345"},
        {"number with width", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%20d", 1); }, L"       "},
        {"floating point", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%f", 1e20); }, L"1000000"},
        {"padding", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%-20s|", L"a"); }, L"a      "},
        {"long argument",
         [&](WCHAR* b, size_t n) { return FormatWide(b, n, L"%s", longText.c_str()); }, L"xxxxxxx"},
        {"non-ASCII", [](WCHAR* b, size_t n) { return FormatWide(b, n, L"%s", L"\u4e16\u754c\u4e16\u754c\u4e16\u754c\u4e16\u754c"); },
         L"\u4e16\u754c\u4e16\u754c\u4e16\u754c\u4e16"},
    };
    for (const FormatCase& c : cases) {
        WCHAR buffer[16];
        std::fill(buffer, buffer + 16, L'#');
        // Only half of the buffer is offered; the other eight characters must keep their # marks.
        const size_t written = c.format(buffer, 8);
        // The result is the number of characters kept, not the length the whole line would have
        // had, which is what snprintf reports.
        EXPECT_EQ(written, 7u) << c.what;
        EXPECT_EQ(std::wstring(buffer), c.expected) << c.what;
        EXPECT_EQ(std::wstring(buffer + 8, 8), std::wstring(8, L'#')) << c.what;
    }
}

TEST(CrtFormat, TraceLineOfFullLength) {
    constexpr size_t kTraceLineChars = 2080;
    const std::wstring text(5000, L'\u00e9');
    // Four characters more than the size passed on, so a write just past the end lands in the
    // vector and shows.
    std::vector<WCHAR> buffer(kTraceLineChars + 4, L'#');
    EXPECT_EQ(FormatWide(buffer.data(), kTraceLineChars, L"RT: %s", text.c_str()), kTraceLineChars - 1);
    // Of the 2079 characters kept, the prefix takes 4, which leaves 2075 of the text: 2080 - 5.
    EXPECT_EQ(std::wstring(buffer.data()), L"RT: " + text.substr(0, kTraceLineChars - 5));
    EXPECT_EQ(buffer[kTraceLineChars], L'#');

    EXPECT_EQ(FormatWide(buffer.data(), kTraceLineChars, L"%5000d|", 7), kTraceLineChars - 1);
    // The number is preceded by 4999 spaces, so the cut falls long before the digit.
    EXPECT_EQ(std::wstring(buffer.data()), std::wstring(kTraceLineChars - 1, L' '));
}

TEST(CrtFormat, TinyBuffers) {
    WCHAR buffer[2] = {L'#', L'#'};
    // With a count of 0 there is no room even for the terminator, so the buffer stays untouched.
    EXPECT_EQ(FormatWide(buffer, 0, L"abc"), 0u);
    EXPECT_EQ(buffer[0], L'#');
    // With a count of 1 the terminator takes the only place and no digit is kept.
    EXPECT_EQ(FormatWide(buffer, 1, L"%d", 12), 0u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], L'#');
}

struct Utf8Case {
    std::wstring text;
    // Size of the output in bytes, terminator included. U+1F600 takes four bytes, so a count of 4
    // yields an empty string and 5 would be the least that holds it.
    size_t count;
    std::string expected;
};

TEST(CrtWideToUtf8, EncodesReplacesInvalidAndNeverCutsACharacter) {
    std::vector<Utf8Case> cases = {
        {L"abc", 16, "abc"},
        {L"\u00fc\u20ac\U0001F600", 16, "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80"},
        {std::wstring(1, static_cast<WCHAR>(0xD800)), 16, "\xef\xbf\xbd"},
        {L"a\u00fc\u20ac", 3, "a"},          // the two bytes of the u-umlaut leave no room for the terminator
        {L"a\u00fc\u20ac", 4, "a\xc3\xbc"},  // the euro sign would need 3 more
        {L"\U0001F600", 4, ""},
        {L"abc", 1, ""},
    };
    // Past U+10FFFF: only a 32-bit WCHAR (Linux) can hold it; Windows's is UTF-16.
    if (sizeof(WCHAR) == 4) cases.push_back({std::wstring(1, static_cast<WCHAR>(0x110000)), 16, "\xef\xbf\xbd"});
    for (const Utf8Case& c : cases) {
        // One byte more than the largest count in the table, so the check of out[c.count] stays
        // inside the array.
        char out[17];
        std::memset(out, '#', sizeof(out));
        const size_t written = WideToUtf8(c.text.data(), c.text.size(), out, c.count);
        EXPECT_EQ(std::string(out), c.expected);
        EXPECT_EQ(written, c.expected.size());
        EXPECT_EQ(out[c.count], '#');
    }
}

TEST(CrtWideToUtf8, TakesTheGivenLengthNotTheTerminator) {
    char out[8];
    EXPECT_EQ(WideToUtf8(L"abc", 2, out, sizeof(out)), 2u);
    EXPECT_STREQ(out, "ab");
    // Has no terminator of its own: the length passed is the only bound on the read.
    const WCHAR withNul[] = {L'a', 0, L'b'};
    EXPECT_EQ(WideToUtf8(withNul, 3, out, sizeof(out)), 3u);
    // Compared by length, since a string built from out alone would end at the embedded zero.
    EXPECT_EQ(std::string(out, 3), std::string("a\0b", 3));
}

}  // namespace
