// The registry functions over the settings file: the file's formats, a user's exported file,
// and Win32's semantics of opening keys and reading values.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "win32/Registry.h"
#include "win32/Win32.h"

namespace {

// Takes each wchar_t as a whole code point and does not join surrogate pairs, so it relies on a
// wchar_t wide enough for the character. The branches choose one to four bytes by size: U+00FC
// gives 0xC0 | 3 = 0xC3, then 0x80 | 0x3C = 0xBC. Failure messages use it too, to print wide
// names.
std::string EncodeUtf8(const std::wstring& text) {
    std::string out;
    for (wchar_t w : text) {
        const auto c = static_cast<char32_t>(w);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// As Windows writes an export: BOM, then UTF-16 little-endian.
std::string EncodeUtf16LeWithBom(const std::wstring& text) {
    std::string out = "\xFF\xFE";
    // Appends one 16-bit unit, low byte first. The caller must have split larger characters
    // already, since the shift by 8 leaves room for just 16 bits.
    auto unit = [&](char32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    };
    for (wchar_t w : text) {
        const auto c = static_cast<char32_t>(w);
        // Characters past the first plane become a surrogate pair. U+1F600 less 0x10000 is 0xF600;
        // its top bits, 0x3D, give 0xD83D and its low ten bits, 0x200, give 0xDE00.
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

// A REGEDIT4 file as an older tool writes it, in a Western code page.
std::string EncodeLatin1(const std::wstring& text) {
    std::string out;
    // Keeps the low eight bits, which is the right Latin-1 byte just for characters up to U+00FF:
    // U+00FC becomes 0xFC, while anything higher would be cut to an unrelated character.
    for (wchar_t w : text) out += static_cast<char>(static_cast<unsigned char>(w));
    return out;
}

// Puts the newline after each line, the last one included, so element n of the list, counted from
// 1, is line n of the file. The tests that compare reported line numbers depend on this.
std::wstring JoinLines(const std::vector<std::wstring>& lines, const wchar_t* newline) {
    std::wstring text;
    for (const std::wstring& line : lines) text += line + newline;
    return text;
}

// Each test gets its own settings file, named by LINKLAYER_SETTINGS.
class Registry : public ::testing::Test {
protected:
    // Makes the directory but not the file, so a test that writes nothing starts from a missing
    // settings file. The previous value of the variable is saved before it is overwritten, for
    // TearDown to put back.
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "registry_test_XXXXXX";
        // mkdtemp replaces the XXXXXX in the string it is given, so it needs the string's own
        // writable buffer; pattern then holds the real name.
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        m_directory = pattern;
        m_path = m_directory + "/settings.reg";
        const char* old = getenv(win32::kSettingsFileVariable);
        m_hadOld = old != nullptr;
        // Copied into a string because the pointer from getenv may not outlive the setenv that
        // follows.
        if (m_hadOld) m_old = old;
        setenv(win32::kSettingsFileVariable, m_path.c_str(), 1);
    }
    // The unlink may find no file, which does no harm. rmdir removes just an empty directory, so a
    // test that creates other files in it has to remove them itself.
    void TearDown() override {
        unlink(m_path.c_str());
        rmdir(m_directory.c_str());
        if (m_hadOld) {
            setenv(win32::kSettingsFileVariable, m_old.c_str(), 1);
        } else {
            unsetenv(win32::kSettingsFileVariable);
        }
    }

    // Replaces the whole file. The stream is flushed and closed when it goes out of scope, so the
    // bytes are there for the next open as soon as this returns.
    void WriteBytes(const std::string& bytes) {
        std::ofstream file(m_path, std::ios::binary | std::ios::trunc);
        file << bytes;
    }
    void WriteUtf8(const std::vector<std::wstring>& lines) { WriteBytes(EncodeUtf8(JoinLines(lines, L"\r\n"))); }

    // Opens below HKEY_LOCAL_MACHINE and records a failure without stopping, as gtest's ASSERT
    // macros cannot be used in a function that returns a value. Callers therefore check for null
    // before going on, and they own the key and must close it.
    static HKEY Open(const WCHAR* subKey) {
        HKEY key = nullptr;
        const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, KEY_READ, &key);
        EXPECT_EQ(status, ERROR_SUCCESS) << "opening " << EncodeUtf8(subKey);
        return status == ERROR_SUCCESS ? key : nullptr;
    }
    static LSTATUS OpenStatus(HKEY root, const WCHAR* subKey) {
        // Starts as a non-null dummy so that the check below shows a failed open setting the
        // handle to null, rather than leaving it as it was.
        HKEY key = reinterpret_cast<HKEY>(1);
        const LSTATUS status = RegOpenKeyExW(root, subKey, 0, KEY_READ, &key);
        if (status == ERROR_SUCCESS) {
            RegCloseKey(key);
        } else {
            EXPECT_EQ(key, nullptr);
        }
        return status;
    }
    // The value's bytes and type, as a caller with a large buffer gets them.
    static std::vector<BYTE> Query(HKEY key, const WCHAR* name, DWORD* type = nullptr) {
        std::vector<BYTE> data(256);
        DWORD size = static_cast<DWORD>(data.size());
        const LSTATUS status = RegQueryValueExW(key, name, nullptr, type, data.data(), &size);
        EXPECT_EQ(status, ERROR_SUCCESS) << "reading " << EncodeUtf8(name);
        data.resize(status == ERROR_SUCCESS ? size : 0);
        return data;
    }
    // Text as the registry keeps it on every platform: UTF-16LE (these tests' text is all in
    // the first plane), with its terminator.
    static std::vector<BYTE> UnitBytes(const std::vector<WCHAR>& units) {
        std::vector<BYTE> bytes;
        for (const WCHAR unit : units) {
            bytes.push_back(static_cast<BYTE>(unit & 0xFF));
            bytes.push_back(static_cast<BYTE>((unit >> 8) & 0xFF));
        }
        return bytes;
    }
    // Adds the terminator that is stored with text, so L"1" gives the four bytes 31 00 00 00. Text
    // with zeros inside, such as a multi-string, goes through UnitBytes instead.
    static std::vector<BYTE> TextBytes(const std::wstring& text) {
        std::vector<WCHAR> units(text.begin(), text.end());
        units.push_back(0);
        return UnitBytes(units);
    }

    std::string m_directory;
    std::string m_path;
    std::string m_old;
    bool m_hadOld = false;
};

// One way of writing the same settings. The encoder is a plain function pointer, so a lambda used
// for it must not capture anything.
struct FileFormat {
    const char* what;
    const wchar_t* header;
    const wchar_t* newline;
    std::string (*encode)(const std::wstring&);
    // Typed text in hex: UTF-16LE in a version 5 file, 8-bit text in a REGEDIT4 file.
    const wchar_t* expandHex;
    const wchar_t* multiHex;
};

TEST_F(Registry, EveryFileFormatGivesTheSameValues) {
    const wchar_t* const expand5 = L"25,00,41,00,fc,00,25,00,00,00";
    // The strings "a" and "b", each with its terminator, and one more zero to end the list: five
    // units in either form.
    const wchar_t* const multi5 = L"61,00,00,00,62,00,00,00,00,00";
    const wchar_t* const expand4 = L"25,41,fc,25,00";
    const wchar_t* const multi4 = L"61,00,62,00,00";
    const std::vector<FileFormat> formats = {
        {"UTF-16LE with BOM, CRLF", L"Windows Registry Editor Version 5.00", L"\r\n", EncodeUtf16LeWithBom, expand5,
         multi5},
        {"UTF-8, LF", L"Windows Registry Editor Version 5.00", L"\n", EncodeUtf8, expand5, multi5},
        {"UTF-8 with BOM, CRLF", L"Windows Registry Editor Version 5.00", L"\r\n",
         [](const std::wstring& text) { return "\xEF\xBB\xBF" + EncodeUtf8(text); }, expand5, multi5},
        {"REGEDIT4, UTF-8", L"REGEDIT4", L"\n", EncodeUtf8, expand4, multi4},
        {"REGEDIT4, Latin-1", L"REGEDIT4", L"\r\n", EncodeLatin1, expand4, multi4},
    };
    for (const FileFormat& format : formats) {
        SCOPED_TRACE(format.what);
        // The lines carry the awkward syntax as well. The Bytes value goes on over a line that
        // ends in a backslash and then an indent, and must come out as five bytes. The Name value
        // ends in an escaped backslash right before its closing quote, so a parser that looks just
        // one character back would take that quote for an escaped one.
        WriteBytes(format.encode(JoinLines(
            {format.header, L"",
             L"[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\TRACE_INSTANCES]",
             L"\"UseTraceFile\"=\"1\"",
             L"@=\"default\"",
             L"\"Count\"=dword:0000002a",
             L"\"Bytes\"=hex:01,02,ff,\\",
             L"  10,20",
             L"\"Name\"=\"Gr\u00fc\u00dfe \\\"quoted\\\" C:\\\\dir\\\\\"",
             std::wstring(L"\"Expand\"=hex(2):") + format.expandHex,
             std::wstring(L"\"Multi\"=hex(7):") + format.multiHex,
             L"\"Big\"=hex(b):01,00,00,00,00,00,00,80"},
            format.newline)));

        HKEY key = Open(L"Software\\Quorvel\\TRACE_INSTANCES");
        ASSERT_NE(key, nullptr);
        DWORD type = 0;
        EXPECT_EQ(Query(key, L"UseTraceFile", &type), TextBytes(L"1"));
        EXPECT_EQ(type, REG_SZ);
        EXPECT_EQ(TextBytes(L"1").size(), 4u);
        // The value written as @ is the key's default value, and both an empty name and a null
        // name reach it.
        EXPECT_EQ(Query(key, L""), TextBytes(L"default"));
        EXPECT_EQ(Query(key, nullptr), TextBytes(L"default"));
        // A dword is written as a number but stored little-endian, so 0000002a comes back as 2a 00
        // 00 00.
        EXPECT_EQ(Query(key, L"Count", &type), (std::vector<BYTE>{0x2a, 0, 0, 0}));
        EXPECT_EQ(type, REG_DWORD);
        EXPECT_EQ(Query(key, L"Bytes", &type), (std::vector<BYTE>{0x01, 0x02, 0xff, 0x10, 0x20}));
        EXPECT_EQ(type, REG_BINARY);
        EXPECT_EQ(Query(key, L"Name"), TextBytes(L"Gr\u00fc\u00dfe \"quoted\" C:\\dir\\"));
        // Typed text in hex comes back as UTF-16LE like any text.
        EXPECT_EQ(Query(key, L"Expand", &type), TextBytes(L"%A\u00fc%"));
        EXPECT_EQ(type, REG_EXPAND_SZ);
        // Listed unit by unit because a wide literal turned into a wstring would stop at its first
        // zero. The result is ten bytes, also for the REGEDIT4 files that hold five.
        EXPECT_EQ(Query(key, L"Multi", &type), UnitBytes({L'a', 0, L'b', 0, 0}));
        EXPECT_EQ(type, REG_MULTI_SZ);
        EXPECT_EQ(Query(key, L"Big", &type), (std::vector<BYTE>{1, 0, 0, 0, 0, 0, 0, 0x80}));
        EXPECT_EQ(type, REG_QWORD);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    }
}

// The shape of a file a user exported from a machine with the system installed.
TEST_F(Registry, ReadsAUsersExportedFileUnchanged) {
    WriteBytes(EncodeUtf16LeWithBom(JoinLines(
        {L"Windows Registry Editor Version 5.00",
         L"",
         L"; Link layer settings of the test bench",
         L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel]",
         L"",
         L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Controler]",
         L"\"DebugLevel\"=dword:00000003",
         L"",
         L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Controler\\LinkLayer_AL]",
         L"\"QuickTrace\"=dword:00000000",
         L"",
         L"  ; indented comment",
         L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\TRACE_INSTANCES]",
         L"\"UseTraceFile\"=\"1\"",
         L"",
         L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\TRACE_INSTANCES\\LLBIN_TRACE]",
         L"\"UseTraceFile\"=\"1\"",
         L"\"TraceLevel\"=dword:00000001",
         L"",
         L"[HKEY_CURRENT_USER\\Software\\Quorvel\\TRACE_INSTANCES]",
         L"\"UseTraceFile\"=\"0\"",
         L""},
        L"\r\n")));

    // As the trace channel reads its switches: a zeroed buffer of ten characters.
    for (const WCHAR* path : {L"Software\\Quorvel\\TRACE_INSTANCES\\LLBIN_TRACE", L"software\\quorvel\\trace_instances\\",
                              L"SOFTWARE\\Quorvel\\TRACE_INSTANCES"}) {
        // The three paths differ from the file in letter case and one ends in a backslash, and the
        // value name below is all lower case. Each must still find its entry.
        SCOPED_TRACE(EncodeUtf8(path));
        HKEY key = Open(path);
        ASSERT_NE(key, nullptr);
        // char16_t and not WCHAR, since the stored units are 16 bits wide on every platform while
        // WCHAR may be wider. The zeroed rest of the buffer ends the string in any case.
        char16_t value[10];
        std::memset(value, 0, sizeof(value));
        DWORD size = sizeof(value);
        ASSERT_EQ(RegQueryValueExW(key, L"usetracefile", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(std::u16string(value), u"1");
        // Bytes, not characters: the digit and its terminator at two bytes each.
        EXPECT_EQ(size, 4u);
        RegCloseKey(key);
    }

    HKEY quorvel = Open(L"Software\\Quorvel");
    ASSERT_NE(quorvel, nullptr);
    HKEY linkLayer = nullptr;
    // Opens relative to a key that is already open instead of a root, and goes down two levels in
    // one call.
    ASSERT_EQ(RegOpenKeyExW(quorvel, L"Controler\\LinkLayer_AL", 0, KEY_READ, &linkLayer), ERROR_SUCCESS);
    // The file's value is 0, so the variable starts as something else to show that the call wrote
    // it.
    DWORD quickTrace = 0xFFFFFFFF;
    DWORD size = sizeof(quickTrace);
    EXPECT_EQ(RegQueryValueExW(linkLayer, L"QuickTrace", nullptr, nullptr, reinterpret_cast<BYTE*>(&quickTrace), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(quickTrace, 0u);
    RegCloseKey(linkLayer);
    RegCloseKey(quorvel);

    // A key that only has sub-keys in the file exists, as the import made it.
    EXPECT_EQ(OpenStatus(HKEY_LOCAL_MACHINE, L"Software"), ERROR_SUCCESS);
    // TRACE is just the beginning of TRACE_INSTANCES; a key is matched by whole path components,
    // not by a prefix.
    EXPECT_EQ(OpenStatus(HKEY_LOCAL_MACHINE, L"Software\\Quorvel\\TRACE"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenStatus(HKEY_LOCAL_MACHINE, L"Software\\Quorvel\\Missing"), ERROR_FILE_NOT_FOUND);
    // Only HKEY_LOCAL_MACHINE is read.
    EXPECT_EQ(OpenStatus(HKEY_CURRENT_USER, L"Software\\Quorvel\\TRACE_INSTANCES"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, BufferSizesFollowWin32) {
    WriteUtf8({L"Windows Registry Editor Version 5.00",
               L"[HKEY_LOCAL_MACHINE\\Software\\Test]",
               L"\"Long\"=\"12345678901\"",
               L"\"One\"=\"1\"",
               L"\"Zero\"=dword:00000000",
               L"\"Empty\"=hex:"});
    HKEY key = Open(L"Software\\Test");
    ASSERT_NE(key, nullptr);
    // Eleven digits and the terminator make 12 units, or 24 bytes.
    const DWORD longSize = 12 * 2;  // UTF-16 units

    DWORD type = 0;
    DWORD size = 0;
    // A null buffer with a size pointer asks for the size and type alone, and that counts as
    // success, not as ERROR_MORE_DATA.
    EXPECT_EQ(RegQueryValueExW(key, L"Long", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, longSize);
    EXPECT_EQ(type, REG_SZ);

    // Too small: the size needed comes back and the buffer is left as it was.
    char16_t small[10];
    std::memset(small, 0, sizeof(small));
    size = sizeof(small);
    EXPECT_EQ(RegQueryValueExW(key, L"Long", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, longSize);
    EXPECT_EQ(std::u16string(small), u"");

    // Exactly 24 bytes with nothing to spare, so the terminator has to be counted in the size and
    // a full buffer has to be accepted.
    char16_t exact[12];
    size = sizeof(exact);
    EXPECT_EQ(RegQueryValueExW(key, L"Long", nullptr, nullptr, reinterpret_cast<BYTE*>(exact), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(exact), u"12345678901");

    // No conversion by type: the bytes of text "1" fill a DWORD as 0x31, as on Windows; a
    // DWORD 0 read as text is empty.
    DWORD number = 7;
    size = sizeof(number);
    EXPECT_EQ(RegQueryValueExW(key, L"One", nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(number, 0x31u);
    char16_t text[10];
    // Filled with a non-zero pattern so that a zero in text[0] can only come from the call. The
    // DWORD's four bytes cover text[0] and text[1].
    std::memset(text, 0xAB, sizeof(text));
    text[1] = 0;
    size = sizeof(text);
    EXPECT_EQ(RegQueryValueExW(key, L"Zero", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(text[0], 0);

    // Existence only, and an empty value.
    EXPECT_EQ(RegQueryValueExW(key, L"One", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    // A size that cannot be right, to show that an empty value sets it to 0.
    size = 99;
    EXPECT_EQ(RegQueryValueExW(key, L"Empty", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(type, REG_BINARY);
    RegCloseKey(key);
}

TEST_F(Registry, MissingKeysValuesAndBadArguments) {
    WriteUtf8({L"Windows Registry Editor Version 5.00",
               L"[HKEY_LOCAL_MACHINE\\Software\\Test]",
               L"\"Present\"=dword:00000001"});
    HKEY key = Open(L"Software\\Test");
    ASSERT_NE(key, nullptr);
    DWORD size = 4;
    DWORD value = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"Absent", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_FILE_NOT_FOUND);
    DWORD reserved = 0;
    // The reserved argument must be null, so this fails although the value exists.
    EXPECT_EQ(RegQueryValueExW(key, L"Present", &reserved, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_INVALID_PARAMETER);
    // A buffer without a size is refused, as the call could not know how much it may write. With
    // both null, the same call is a plain test for existence.
    EXPECT_EQ(RegQueryValueExW(key, L"Present", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Test", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);

    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // A closed key is no key any more.
    EXPECT_EQ(RegQueryValueExW(key, L"Present", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    // A number that no open returned. It has to be turned down as a handle, both as the parent of
    // an open and in a close.
    const HKEY bogus = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x1234));
    EXPECT_EQ(OpenStatus(bogus, L"Test"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(bogus), ERROR_INVALID_HANDLE);

    // A missing file and a file that is no registry file are both an empty registry.
    WriteBytes("[HKEY_LOCAL_MACHINE\\Software\\Test]\n\"Present\"=dword:00000001\n");
    EXPECT_EQ(OpenStatus(HKEY_LOCAL_MACHINE, L"Software\\Test"), ERROR_FILE_NOT_FOUND);
    unlink(m_path.c_str());
    EXPECT_EQ(OpenStatus(HKEY_LOCAL_MACHINE, L"Software\\Test"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, SkipsBadLinesAndHonoursDeletions) {
    WriteUtf8({L"Windows Registry Editor Version 5.00",
               L"[HKEY_LOCAL_MACHINE\\Software\\Test]",
               L"\"Old\"=\"x\"",
               L"\"BadDword\"=dword:xyz",
               L"\"TooLong\"=dword:123456789",
               L"\"BadHex\"=hex:1,zz",
               L"\"Unterminated=\"1\"",
               L"\"NoData\"=",
               L"junk line",
               L"\"Good\"=dword:00000005",
               L"\"Old\"=-",
               L"[HKEY_LOCAL_MACHINE\\Software\\Test\\Gone]",
               L"\"A\"=\"1\"",
               L"[HKEY_LOCAL_MACHINE\\Software\\Test\\Gone\\Deeper]",
               L"[-HKEY_LOCAL_MACHINE\\Software\\Test\\Gone]",
               L"\"Lost\"=\"values of a deleted section go nowhere\"",
               L"[HKEY_LOCAL_MACHINE\\Software\\Test]",
               L"\"Later\"=\"2\""});
    HKEY key = Open(L"Software\\Test");
    ASSERT_NE(key, nullptr);
    for (const WCHAR* name : {L"Old", L"BadDword", L"TooLong", L"BadHex", L"Unterminated", L"NoData", L"Lost"}) {
        EXPECT_EQ(RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND)
            << EncodeUtf8(name);
    }
    EXPECT_EQ(Query(key, L"Good"), (std::vector<BYTE>{5, 0, 0, 0}));
    // The section for Test appears a second time near the end of the file; it adds to the key and
    // keeps what the first one set, as Good shows.
    EXPECT_EQ(Query(key, L"Later"), TextBytes(L"2"));
    RegCloseKey(key);
    EXPECT_EQ(OpenStatus(HKEY_LOCAL_MACHINE, L"Software\\Test\\Gone"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenStatus(HKEY_LOCAL_MACHINE, L"Software\\Test\\Gone\\Deeper"), ERROR_FILE_NOT_FOUND);

    // The skipped lines are named for the hosts to report; a deleted section's values are not
    // faults.
    std::vector<unsigned> lines;
    for (const win32::SettingsProblem& problem : win32::CheckSettingsFile(m_path)) lines.push_back(problem.line);
    EXPECT_EQ(lines, (std::vector<unsigned>{4, 5, 6, 7, 8, 9}));
}

TEST_F(Registry, ProblemsOfWholeFilesAreNamed) {
    EXPECT_TRUE(win32::CheckSettingsFile(m_path + ".missing").empty());  // an empty registry, no fault
    WriteUtf8({L"[HKEY_LOCAL_MACHINE\\Software\\Test]", L"\"A\"=\"1\""});
    std::vector<win32::SettingsProblem> problems = win32::CheckSettingsFile(m_path);
    // One problem for the missing header, not a further one for each line after it.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].line, 1u);
    EXPECT_NE(problems[0].reason.find("header"), std::string::npos);

    // A UTF-16 file cut in the middle of a character: what comes before it is still read.
    std::string bytes = "\xFF\xFE";
    // The text is plain ASCII, so a zero after each character makes it UTF-16LE.
    for (const char c : std::string("Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\T]\r\n\"A\"=\"1\"\r\n")) {
        bytes += c;
        bytes += '\0';
    }
    // Half a unit: the file now has an odd number of bytes, and the last one cannot form a
    // character.
    bytes += 'x';
    WriteBytes(bytes);
    problems = win32::CheckSettingsFile(m_path);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].reason.find("UTF-16"), std::string::npos);
    HKEY key = Open(L"T");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(Query(key, L"A"), TextBytes(L"1"));
    RegCloseKey(key);
}

// Whatever the settings file's name points at, the registry is either the file's values or
// empty, at once, and the checker says why a file is not used.
TEST_F(Registry, OnlyARegularFileWithinTheLimitIsRead) {
    const std::string good = "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\Software\\Test]\r\n\"V\"=dword:00000007\r\n";
    const std::string limit = std::to_string(win32::kSettingsFileLimit);
    // make creates what the case needs inside the given directory and returns the path to use,
    // which may lie elsewhere. said is compared in full, so a change to the checker's wording has
    // to be made here too.
    struct Case {
        const char* what;
        std::string (*make)(const std::string& directory, const std::string& good);  // the path to use
        bool valuesRead;
        std::string said;  // the checker's text after "settings file PATH", "" for none
        bool skipAsRoot;
    };
    const std::vector<Case> cases = {
        {"a good file", [](const std::string& d, const std::string& g) {
             // The stream is a temporary, destroyed at the end of the statement, so the file is
             // complete and closed before its path is returned.
             std::ofstream(d + "/good.reg", std::ios::binary) << g;
             return d + "/good.reg";
         }, true, "", false},
        {"a file of exactly the limit", [](const std::string& d, const std::string& g) {
             // The good text, one semicolon and limit - size - 1 fillers add up to exactly the
             // limit. The semicolon turns the filling into a comment line, so the value before it
             // is unaffected.
             std::ofstream(d + "/full.reg", std::ios::binary) << g << ";" << std::string(win32::kSettingsFileLimit - g.size() - 1, 'x');
             return d + "/full.reg";
         }, true, "", false},
        {"a missing file", [](const std::string& d, const std::string&) { return d + "/missing.reg"; }, false, "", false},
        {"a directory", [](const std::string& d, const std::string&) { return d; }, false,
         ": not a regular file (a directory); using no settings", false},
        {"a FIFO nobody writes", [](const std::string& d, const std::string&) {
             // Opening a FIFO for reading normally waits for a writer, and none comes here, so a
             // reader that did not look at the file's type first could hang the test.
             EXPECT_EQ(mkfifo((d + "/fifo.reg").c_str(), 0600), 0);
             return d + "/fifo.reg";
         }, false, ": not a regular file (a FIFO); using no settings", false},
        {"an endless device", [](const std::string&, const std::string&) { return std::string("/dev/zero"); }, false,
         ": not a regular file (a character device); using no settings", false},
        {"a file one byte over the limit", [](const std::string& d, const std::string& g) {
             // One filler more than in the full file: size + 1 + (limit - size) is limit + 1.
             std::ofstream(d + "/big.reg", std::ios::binary) << g << ";" << std::string(win32::kSettingsFileLimit - g.size(), 'x');
             return d + "/big.reg";
         }, false, ": larger than the limit of " + limit + " bytes (1 MiB); using no settings", false},
        {"an unreadable file", [](const std::string& d, const std::string& g) {
             std::ofstream(d + "/locked.reg", std::ios::binary) << g;
             chmod((d + "/locked.reg").c_str(), 0);
             return d + "/locked.reg";
         }, false, ": cannot be opened: Permission denied; using no settings", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.skipAsRoot && geteuid() == 0) continue;  // root reads any file
        const std::string path = c.make(m_directory, good);
        // Replaces the path SetUp chose. TearDown still restores the right value, as it was saved
        // before either change.
        setenv(win32::kSettingsFileVariable, path.c_str(), 1);

        HKEY key = nullptr;
        const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Test", 0, KEY_READ, &key);
        if (c.valuesRead) {
            ASSERT_EQ(status, ERROR_SUCCESS);
            EXPECT_EQ(Query(key, L"V"), (std::vector<BYTE>{7, 0, 0, 0}));
            RegCloseKey(key);
        } else {
            EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
            // A root can be queried without being opened, and it has no such value either.
            EXPECT_EQ(RegQueryValueExW(HKEY_LOCAL_MACHINE, L"V", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
        }
        const std::vector<std::string> said = win32::DescribeSettingsProblems(path);
        if (c.said.empty()) {
            // The streamed text is evaluated just when the check fails, and then the list is not
            // empty, so front() is valid.
            EXPECT_TRUE(said.empty()) << said.front();
        } else {
            EXPECT_EQ(said, std::vector<std::string>{"settings file " + path + c.said});
            const std::vector<win32::SettingsProblem> problems = win32::CheckSettingsFile(path);
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0].line, 0u);  // the file as a whole
        }
        // Removes what the case created so that TearDown's rmdir finds the directory empty. The
        // slash keeps the directory itself out of this, and the device lies outside it. For the
        // missing file the unlink merely fails.
        if (path.rfind(m_directory + "/", 0) == 0) unlink(path.c_str());
    }
}

// Within one settings read every open sees the file as the first one did; the next read sees
// what the file says by then.
TEST_F(Registry, ASettingsReadReadsTheFileOnce) {
    WriteUtf8({L"Windows Registry Editor Version 5.00", L"[HKEY_LOCAL_MACHINE\\Software\\Test]", L"\"V\"=\"before\""});
    {
        win32::SettingsRead read;
        HKEY first = Open(L"Software\\Test");
        ASSERT_NE(first, nullptr);
        RegCloseKey(first);
        // Written after the first open, so the opens that follow tell whether they use the earlier
        // contents or the file as it now is. The added key New does the same for keys that the
        // earlier contents lack.
        WriteUtf8({L"Windows Registry Editor Version 5.00", L"[HKEY_LOCAL_MACHINE\\Software\\Test]", L"\"V\"=\"after\"",
                   L"[HKEY_LOCAL_MACHINE\\Software\\New]"});
        {
            win32::SettingsRead inner;  // nested: still the outer read's file
            HKEY again = Open(L"Software\\Test");
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(Query(again, L"V"), TextBytes(L"before"));
            RegCloseKey(again);
        }
        // The inner read has ended by now, and that must not end the outer one: New is still
        // unknown.
        EXPECT_EQ(OpenStatus(HKEY_LOCAL_MACHINE, L"Software\\New"), ERROR_FILE_NOT_FOUND);
        // Another thread is not inside this read: it sees the file as it is.
        std::thread([] {
            HKEY other = Open(L"Software\\Test");
            ASSERT_NE(other, nullptr);
            EXPECT_EQ(Query(other, L"V"), TextBytes(L"after"));
            RegCloseKey(other);
        }).join();
    }
    HKEY after = Open(L"Software\\Test");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(Query(after, L"V"), TextBytes(L"after"));
    RegCloseKey(after);
    EXPECT_EQ(OpenStatus(HKEY_LOCAL_MACHINE, L"Software\\New"), ERROR_SUCCESS);
}

// The file is read at each open; an open key keeps what it saw.
TEST_F(Registry, AnOpenKeyKeepsItsSnapshot) {
    WriteUtf8({L"Windows Registry Editor Version 5.00", L"[HKEY_LOCAL_MACHINE\\Software\\Test]", L"\"V\"=\"before\""});
    HKEY before = Open(L"Software\\Test");
    ASSERT_NE(before, nullptr);
    WriteUtf8({L"Windows Registry Editor Version 5.00", L"[HKEY_LOCAL_MACHINE\\Software\\Test]", L"\"V\"=\"after\""});
    HKEY after = Open(L"Software\\Test");
    ASSERT_NE(after, nullptr);
    // With the file gone before either key is queried, both values can only come from what the
    // keys kept when they were opened.
    unlink(m_path.c_str());
    EXPECT_EQ(Query(before, L"V"), TextBytes(L"before"));
    EXPECT_EQ(Query(after, L"V"), TextBytes(L"after"));
    EXPECT_EQ(OpenStatus(HKEY_LOCAL_MACHINE, L"Software\\Test"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(before);
    RegCloseKey(after);
}

TEST_F(Registry, SettingsFileComesFromTheEnvironment) {
    EXPECT_EQ(win32::SettingsFilePath(), m_path);
    // TearDown puts the variable back, so removing it here does not reach other tests. Without it
    // the path is a bare file name, relative to the working directory.
    unsetenv(win32::kSettingsFileVariable);
    EXPECT_EQ(win32::SettingsFilePath(), "linklayer.reg");
}

TEST_F(Registry, ThreadsOpenReadAndCloseAtOnce) {
    WriteUtf8({L"Windows Registry Editor Version 5.00", L"[HKEY_LOCAL_MACHINE\\Software\\Test]", L"\"V\"=dword:00000009"});
    std::vector<std::thread> threads;
    // One counter per thread, sized before any thread starts, so each thread writes its own
    // element and no lock is needed.
    std::vector<int> failures(4, 0);
    for (size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 100; ++i) {
                HKEY key = nullptr;
                DWORD value = 0;
                // Set again in each round, because the call overwrites it with the value's length.
                DWORD size = sizeof(value);
                if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Test", 0, KEY_READ, &key) != ERROR_SUCCESS ||
                    RegQueryValueExW(key, L"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
                        ERROR_SUCCESS ||
                    value != 9 || RegCloseKey(key) != ERROR_SUCCESS) {
                    ++failures[t];
                }
            }
        });
    }
    // All threads must have ended before the counters are read, and before the vector they refer
    // to goes away.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
