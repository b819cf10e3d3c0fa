// Reading an exported .reg file: its text encoding, its lines, sections and values.

#include "registry_file.h"

#include <cstring>

#include "crt_utf8.h"

namespace win32::detail {
namespace {

// Turns the bytes of a .reg file into a RegistryImage. ParseRegistryFile decodes the bytes to wide
// text, splits it into lines, checks the header and then walks the lines with a pointer to the
// values of the current section. ReadData and the hex and quote readers below it turn the right
// side of a line into typed bytes, with text stored again as UTF-16LE. Key paths and value names
// are folded before they become map keys, so a lookup must fold its names the same way. A line
// that fails is noted in problems and the walk goes on.
const wchar_t kVersion5Header[] = L"Windows Registry Editor Version 5.00";
const wchar_t kVersion4Header[] = L"REGEDIT4";
// Both root names are written in lower case because SectionPath compares them with a folded name;
// a capital here would match no section.
const wchar_t kLocalMachine[] = L"hkey_local_machine";
const wchar_t kLocalMachineShort[] = L"hklm";

// Works from fixed ranges rather than the C locale, so a name gives the same map key under any
// locale. 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
// Letters beyond Latin-1 stay as they are and so compare with case.
wchar_t FoldCharacter(wchar_t c) {
    if (c >= L'A' && c <= L'Z') return c + (L'a' - L'A');
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;  // Latin-1 capitals
    return c;
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Blank text gives an empty string: begin runs up to end, and the second loop then stops at once.
std::wstring Trim(const std::wstring& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Needs at <= text.size(), since the unsigned subtraction would otherwise wrap and let the loop
// read past the text.
bool StartsWithFolded(const std::wstring& text, size_t at, const wchar_t* prefix) {
    const size_t length = std::wcslen(prefix);
    if (text.size() - at < length) return false;
    for (size_t i = 0; i < length; ++i) {
        if (FoldCharacter(text[at + i]) != FoldCharacter(prefix[i])) return false;
    }
    return true;
}

int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// UTF-16LE: surrogate pairs are joined; a lone surrogate becomes U+FFFD.
std::wstring DecodeUtf16Le(const unsigned char* p, size_t size) {
    std::wstring text;
    text.reserve(size / 2);
    // An odd last byte is dropped here; ParseRegistryFile reports it separately from the size of
    // the file.
    for (size_t i = 0; i + 1 < size; i += 2) {
        char32_t c = static_cast<char32_t>(p[i] | (p[i + 1] << 8));
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < size) {
            const char32_t low = static_cast<char32_t>(p[i + 2] | (p[i + 3] << 8));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // For example the units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                // The extra step of i below skips the low half; when the next unit is not a low
                // half, i stays and that unit is decoded by itself.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        if (!IsScalarValue(c)) c = kReplacementCharacter;
        text.push_back(static_cast<wchar_t>(c));
    }
    return text;
}

// UTF-8; a byte that starts no valid sequence is taken as a Latin-1 character, so a REGEDIT4
// file written in a Western code page still reads sensibly.
std::wstring DecodeUtf8Text(const unsigned char* p, size_t size) {
    std::wstring text;
    text.reserve(size);
    const unsigned char* end = p + size;
    while (p != end) {
        const unsigned char* start = p;
        char32_t c = DecodeUtf8(p, end);
        // DecodeUtf8 returns U+FFFD both for an error and for a correctly encoded U+FFFD, so the
        // bytes EF BF BD are checked to tell the two apart.
        if (c == kReplacementCharacter && !(p - start == 3 && start[0] == 0xEF && start[1] == 0xBF && start[2] == 0xBD)) {
            c = *start;
            // Goes back to just after the first byte, because DecodeUtf8 may have consumed more.
            // E2 82 41 gives 0xE2, then 0x82, then 'A', so no byte of the text is lost.
            p = start + 1;
        }
        text.push_back(static_cast<wchar_t>(c));
    }
    return text;
}

// The byte order mark has to be cut off: Trim does not remove it, and as the first character it
// would make the header comparison fail.
std::wstring DecodeFile(const std::string& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    if (size >= 2 && p[0] == 0xFF && p[1] == 0xFE) return DecodeUtf16Le(p + 2, size - 2);
    if (size >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return DecodeUtf8Text(p + 3, size - 3);
    return DecodeUtf8Text(p, size);
}

std::vector<std::wstring> SplitLines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    size_t begin = 0;
    // With <= the text after the last newline is a line too, even when empty, so the result holds
    // at least one line. Blank lines are kept, which lets an index plus one serve as the line
    // number in problems.
    while (begin <= text.size()) {
        size_t end = text.find(L'\n', begin);
        if (end == std::wstring::npos) end = text.size();
        size_t stop = end;
        if (stop > begin && text[stop - 1] == L'\r') --stop;
        lines.push_back(text.substr(begin, stop - begin));
        begin = end + 1;
    }
    return lines;
}

// Text is kept as Windows keeps it, UTF-16LE, so that a value reads back with the same bytes
// and sizes on every platform ("1" is 4 bytes with its terminator, and reads as a DWORD too).
void AppendUtf16Le(std::vector<BYTE>& out, const std::wstring& text) {
    auto unit = [&out](char32_t u) {
        out.push_back(static_cast<BYTE>(u & 0xFF));
        out.push_back(static_cast<BYTE>(u >> 8));
    };
    for (const wchar_t c : text) {
        const auto code = static_cast<char32_t>(c);
        // Reached only where wchar_t is wider than 16 bits. 0x1F600 less 0x10000 is 0xF600, whose
        // upper bits give 0xD83D and lower ten bits 0xDE00. Units that are already surrogates pass
        // through the other branch unchanged.
        if (code >= 0x10000 && code <= 0x10FFFF) {
            unit(0xD800 + ((code - 0x10000) >> 10));
            unit(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            unit(code & 0xFFFF);
        }
    }
}

RegistryValue TextValue(DWORD type, const std::wstring& text) {
    RegistryValue value;
    value.type = type;
    AppendUtf16Le(value.data, text);
    // The terminator is one UTF-16 unit, so "AB" takes 6 bytes and an empty string still takes 2.
    value.data.insert(value.data.end(), {0, 0});
    return value;
}

// A quoted string at text[at] (the opening quote); \\ and \" are its escapes, any other
// backslash stands for itself. Returns the position after the closing quote, or npos when
// the string does not end on the line.
size_t ReadQuoted(const std::wstring& text, size_t at, std::wstring& result) {
    result.clear();
    for (size_t i = at + 1; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'"') return i + 1;
        if (c == L'\\' && i + 1 < text.size() && (text[i + 1] == L'\\' || text[i + 1] == L'"')) {
            // Both characters of the escape are consumed together, so an escaped quote does not
            // close the string, while the quote after an escaped backslash does.
            result.push_back(text[++i]);
        } else {
            result.push_back(c);
        }
    }
    return std::wstring::npos;
}

// Whatever follows a value on its line may only be blanks or a comment.
bool RestIsEmpty(const std::wstring& text, size_t at) {
    // at may equal text.size(), which gives an empty rest; anything larger makes substr throw.
    const std::wstring rest = Trim(text.substr(at));
    return rest.empty() || rest[0] == L';';
}

// "hh,hh,..." (the continuation lines already joined); false on anything else.
bool ReadHexBytes(const std::wstring& text, size_t at, std::vector<BYTE>& bytes) {
    bytes.clear();
    size_t i = at;
    auto skipBlanks = [&] {
        while (i < text.size() && IsBlank(text[i])) ++i;
    };
    skipBlanks();
    if (i == text.size() || text[i] == L';') return true;  // hex: with no bytes
    for (;;) {
        skipBlanks();
        int value = 0;
        int digits = 0;
        // The third digit is read only so that "123" can be refused, and the limit keeps a long
        // run of digits from overflowing value. A single digit is accepted: "a" is 0x0A.
        while (i < text.size() && HexDigit(text[i]) >= 0 && digits < 3) {
            value = value * 16 + HexDigit(text[i++]);
            ++digits;
        }
        if (digits == 0 || digits > 2) return false;
        bytes.push_back(static_cast<BYTE>(value));
        skipBlanks();
        if (i == text.size() || text[i] == L';') return true;
        if (text[i] != L',') return false;
        // A comma calls for another byte, so "01,02" gives two bytes and "01," fails on the next
        // round with no digits.
        ++i;
    }
}

// Typed text given as hex holds UTF-16LE bytes in a version 5 file, kept as they are, and
// 8-bit text in a REGEDIT4 file, which an import turns into UTF-16LE.
RegistryValue TypedHexValue(DWORD type, const std::vector<BYTE>& bytes, bool unicodeFile) {
    if (unicodeFile || (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)) {
        RegistryValue value;
        value.type = type;
        value.data = bytes;
        return value;
    }
    RegistryValue value;
    value.type = type;
    // No terminator is added, as the hex bytes carry their own: 41 00 becomes 41 00 00 00.
    AppendUtf16Le(value.data, DecodeUtf8Text(bytes.data(), bytes.size()));
    return value;
}

// ReadData fills its value argument only when it returns Value.
enum class DataResult { Value, Delete, Invalid };

// The data of a value line, from text[at] (just after '=').
DataResult ReadData(const std::wstring& text, size_t at, bool unicodeFile, RegistryValue& value) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    if (at == text.size()) return DataResult::Invalid;
    if (text[at] == L'"') {
        std::wstring content;
        const size_t end = ReadQuoted(text, at, content);
        if (end == std::wstring::npos || !RestIsEmpty(text, end)) return DataResult::Invalid;
        value = TextValue(REG_SZ, content);
        return DataResult::Value;
    }
    if (text[at] == L'-') return RestIsEmpty(text, at + 1) ? DataResult::Delete : DataResult::Invalid;
    if (StartsWithFolded(text, at, L"dword:")) {
        size_t i = at + 6;
        DWORD number = 0;
        int digits = 0;
        while (i < text.size() && HexDigit(text[i]) >= 0) {
            // number is unsigned, so surplus digits just shift out at the top; the digit count
            // then refuses anything longer than eight.
            number = (number << 4) | static_cast<DWORD>(HexDigit(text[i++]));
            ++digits;
        }
        if (digits == 0 || digits > 8 || !RestIsEmpty(text, i)) return DataResult::Invalid;
        value.type = REG_DWORD;
        // Stored lowest byte first whatever the host's byte order: dword:12345678 becomes 78 56 34
        // 12.
        value.data = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8),
                      static_cast<BYTE>(number >> 16), static_cast<BYTE>(number >> 24)};
        return DataResult::Value;
    }
    if (StartsWithFolded(text, at, L"hex")) {
        size_t i = at + 3;
        DWORD type = REG_BINARY;
        if (i < text.size() && text[i] == L'(') {
            ++i;
            type = 0;
            int digits = 0;
            while (i < text.size() && HexDigit(text[i]) >= 0 && digits < 9) {
                // The type in brackets is itself hexadecimal, so hex(b) is type 11. Reading stops
                // at a ninth digit, which is enough to refuse the number.
                type = (type << 4) | static_cast<DWORD>(HexDigit(text[i++]));
                ++digits;
            }
            if (digits == 0 || digits > 8 || i == text.size() || text[i] != L')') return DataResult::Invalid;
            ++i;
        }
        if (i == text.size() || text[i] != L':') return DataResult::Invalid;
        std::vector<BYTE> bytes;
        if (!ReadHexBytes(text, i + 1, bytes)) return DataResult::Invalid;
        value = TypedHexValue(type, bytes, unicodeFile);
        return DataResult::Value;
    }
    return DataResult::Invalid;
}

// The key path of a section's text (between the brackets), below HKEY_LOCAL_MACHINE; false for
// any other root.
bool SectionPath(const std::wstring& name, std::wstring& path) {
    // Folding replaces characters one for one, so lengths and positions in folded match those in
    // name.
    const std::wstring folded = FoldRegistryName(name);
    size_t rootLength = 0;
    if (folded.compare(0, std::wcslen(kLocalMachine), kLocalMachine) == 0) {
        rootLength = std::wcslen(kLocalMachine);
    } else if (folded.compare(0, std::wcslen(kLocalMachineShort), kLocalMachineShort) == 0) {
        rootLength = std::wcslen(kLocalMachineShort);
    } else {
        return false;
    }
    if (folded.size() > rootLength && folded[rootLength] != L'\\') return false;  // HKEY_LOCAL_MACHINEX
    // The rest still starts with its backslash, which NormaliseKeyPath drops: HKLM\Software\Foo
    // gives software\foo, and the bare root gives an empty path.
    path = NormaliseKeyPath(folded.substr(rootLength));
    return true;
}

void DeleteKeyTree(RegistryImage& image, const std::wstring& path) {
    image.keys.erase(path);
    // The backslash in the prefix keeps a\bc when a\b is deleted, which is why the key itself is
    // erased separately above. An empty path gives an empty prefix, which matches all keys and
    // empties the image.
    const std::wstring prefix = path.empty() ? std::wstring() : path + L"\\";
    auto it = image.keys.lower_bound(prefix);
    while (it != image.keys.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
        it = image.keys.erase(it);
    }
}

}  // namespace

std::wstring FoldRegistryName(const std::wstring& name) {
    std::wstring folded(name);
    for (wchar_t& c : folded) c = FoldCharacter(c);
    return folded;
}

std::wstring NormaliseKeyPath(const std::wstring& path) {
    std::wstring normalised;
    size_t begin = 0;
    while (begin <= path.size()) {
        size_t end = path.find(L'\\', begin);
        if (end == std::wstring::npos) end = path.size();
        if (end > begin) {
            if (!normalised.empty()) normalised.push_back(L'\\');
            normalised.append(path, begin, end - begin);
        }
        begin = end + 1;
    }
    return FoldRegistryName(normalised);
}

bool RegistryImage::HasKey(const std::wstring& path) const {
    if (path.empty() || keys.count(path) != 0) return true;
    const std::wstring prefix = path + L"\\";
    // path must already be normalised. The map is sorted, so if some key starts with the prefix,
    // the first key not below it does, and one look is enough.
    auto it = keys.lower_bound(prefix);
    return it != keys.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

RegistryImage ParseRegistryFile(const std::string& bytes) {
    RegistryImage image;
    const std::vector<std::wstring> lines = SplitLines(DecodeFile(bytes));
    auto problem = [&image](size_t index, const char* reason) {
        image.problems.emplace_back(static_cast<unsigned>(index + 1), reason);
    };
    size_t index = 0;
    while (index < lines.size() && Trim(lines[index]).empty()) ++index;
    if (index == lines.size()) {
        problem(0, "no \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\" header: nothing is read");
        return image;
    }
    const std::wstring header = Trim(lines[index++]);
    if (header != kVersion5Header && header != kVersion4Header) {
        problem(index - 1, "no \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\" header: nothing is read");
        return image;
    }
    // Decided by the header and not by the encoding: a UTF-8 file with the version 5 header still
    // has UTF-16LE bytes in its typed hex text.
    const bool unicodeFile = header == kVersion5Header;

    // Points into image.keys, whose nodes stay in place when other keys are inserted. Keys are
    // erased only after this has been set to null.
    RegistryValues* section = nullptr;  // null: values are skipped (no section, another root, deleted)
    while (index < lines.size()) {
        const size_t first = index;
        std::wstring line = Trim(lines[index++]);
        if (line.empty() || line[0] == L';') continue;
        if (line[0] == L'[') {
            // Cleared before anything can fail, so values under an unreadable or foreign section
            // do not land in the key before it.
            section = nullptr;
            // The last bracket is taken, so a key name may itself contain ']'.
            const size_t close = line.rfind(L']');
            if (close == std::wstring::npos) {
                problem(first, "a key without its closing ']'");
                continue;
            }
            const bool remove = line.size() > 1 && line[1] == L'-';
            std::wstring path;
            if (!SectionPath(line.substr(remove ? 2 : 1, close - (remove ? 2 : 1)), path)) continue;
            if (remove) {
                DeleteKeyTree(image, path);
            } else {
                // Creates the key even if no values follow. A section that appears again continues
                // with the values it already has.
                section = &image.keys[path];
            }
            continue;
        }
        if (line[0] != L'"' && line[0] != L'@') {
            problem(first, "neither a key, a value nor a comment");
            continue;
        }
        // A hex value goes on over the following lines while a line ends in a backslash.
        while (!line.empty() && line.back() == L'\\' && index < lines.size()) {
            line.pop_back();
            // The pieces are joined with nothing between them: "hex:01,\" and "  02" become
            // "hex:01,02".
            line += Trim(lines[index++]);
        }
        // Checked only after the joining, so the continuation lines of a skipped value are
        // consumed with it and not reported as unreadable lines.
        if (section == nullptr) continue;
        std::wstring name;
        // For '@' the name stays empty, which is the default value, and reading goes on right
        // after that one character.
        size_t at = 1;
        if (line[0] == L'"') {
            at = ReadQuoted(line, 0, name);
            if (at == std::wstring::npos) {
                problem(first, "a value name without its closing quote");
                continue;
            }
        }
        while (at < line.size() && IsBlank(line[at])) ++at;
        if (at == line.size() || line[at] != L'=') {
            problem(first, "no '=' after the value name");
            continue;
        }
        RegistryValue value;
        // A later line for the same name replaces the earlier one, and a deletion removes only
        // what this file has set so far.
        switch (ReadData(line, at + 1, unicodeFile, value)) {
            case DataResult::Value:
                (*section)[FoldRegistryName(name)] = std::move(value);
                break;
            case DataResult::Delete:
                section->erase(FoldRegistryName(name));
                break;
            case DataResult::Invalid:
                problem(first, "value data that cannot be read (an unterminated string, a bad dword: or hex:)");
                break;
        }
    }
    // The mark itself is two bytes, so an odd file size means that the text after it has an odd
    // size too.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE && bytes.size() % 2 != 0) {
        problem(lines.empty() ? 0 : lines.size() - 1, "the UTF-16 file ends in the middle of a character");
    }
    return image;
}

}  // namespace win32::detail
