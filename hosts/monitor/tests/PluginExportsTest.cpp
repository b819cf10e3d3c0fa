// The plug-in's export table as a host's loader sees it.

#include <gtest/gtest.h>

#include <cstring>
#if defined(_WIN32)
#include "win32/Win32.h"
// The loader's calls by their POSIX names, so the checks read the same on both.
namespace {
// The wrapper ignores its mode argument, so zeros are enough to let the shared call compile.
const int RTLD_NOW = 0, RTLD_LOCAL = 0;
void* dlopen(const char* path, int) { return reinterpret_cast<void*>(LoadLibraryA(path)); }
void* dlsym(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void dlclose(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
// Reads the calling thread's last error, so it has to follow the failed call directly.
std::string dlerror() { return "error " + std::to_string(GetLastError()); }
}  // namespace
#else
#include <dlfcn.h>
#endif

#include "translator/FrameScribe.h"

namespace {

// Loads the plug-in afresh for each test and looks symbols up at run time, as a host would,
// instead of linking to them.
class PluginFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_library = dlopen(FRAMESCRIBE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_library, nullptr) << dlerror();
    }
    void TearDown() override {
        // TearDown also runs when the assertion in SetUp failed, and then there is no handle to
        // close.
        if (m_library != nullptr) dlclose(m_library);
    }
    void* m_library = nullptr;
};

TEST_F(PluginFixture, ExportsItsTableByName) {
    // Names starting with _Z are mangled C++ names, so they pin the signature too. In
    // _ZN16CAbstractControl7ReleaseEv, 16 and 7 are the lengths of the two names and the final v
    // means no parameters; another parameter type or an added const gives another name, and the
    // lookup fails.
    const char* exports[] = {
        "CreateDataTranslatorObj",
        "DeleteDataTranslatorObj",
        "fnFrameScribe",
        "nFrameScribe",
        "_ZN12CFrameScribeC1Ev",
        "_ZN12CFrameScribeaSERKS_",
        "_ZNK16CAbstractControl9GetStatusEv",
        "_ZN16CAbstractControl14fromControllerEP16CControllerMsg_t",
        "_ZN16CAbstractControl18dllDispatchMessageEP16CControllerMsg_t",
        "_ZN16CAbstractControl7loadLutEPK22CPrinterLutDescription",
        "_ZN16CAbstractControl7ReleaseEv",
        "_ZN16CAbstractControl7resetDFEv",
        "_ZN16CAbstractControl12fromEventBusEP16CControllerMsg_t",
        "_ZN16CAbstractControl13fromResourcesEP16CControllerMsg_t",
        "_ZN16CAbstractControl13isReadyForNBREv",
        "_ZN16CAbstractControlC1ERKS_",
        "_ZN16CAbstractControlaSERKS_",
    };
    for (const char* name : exports) EXPECT_NE(dlsym(m_library, name), nullptr) << name;

    // The translator's insides stay inside.
    EXPECT_EQ(dlsym(m_library, "_ZN17CPacketTranslator7GetTextEPci"), nullptr);
}

TEST_F(PluginFixture, TheExportsWorkThroughTheTable) {
    auto fn = reinterpret_cast<int (*)()>(dlsym(m_library, "fnFrameScribe"));
    // This export is a variable, so the lookup gives its address and the value is read through the
    // pointer.
    auto n = static_cast<int*>(dlsym(m_library, "nFrameScribe"));
    ASSERT_NE(fn, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(fn(), 42);
    EXPECT_EQ(*n, 0);

    auto create = reinterpret_cast<PFN_CreateDataTranslatorObj>(dlsym(m_library, FRAMESCRIBE_CREATE_EXPORT));
    auto destroy = reinterpret_cast<PFN_DeleteDataTranslatorObj>(dlsym(m_library, FRAMESCRIBE_DELETE_EXPORT));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(destroy, nullptr);
    CDataTranslator* translator = create();
    ASSERT_NE(translator, nullptr);
    const BYTE ack = 0x86;
    EXPECT_TRUE(translator->PutData(&ack, 1));
    char out[64];
    // False does not mean that nothing was written: out holds the text of the ACK all the same.
    EXPECT_FALSE(translator->GetText(out, sizeof(out)));
    EXPECT_STREQ(out, "ACK (0x86)\n\n");
    destroy(translator);
    // Deleting a null object has to be accepted by the export.
    destroy(nullptr);
}

}  // namespace

namespace {

TEST_F(PluginFixture, GetTextLengthTellsWhatTheLastGetTextWrote) {
    auto create = reinterpret_cast<PFN_CreateDataTranslatorObj>(dlsym(m_library, FRAMESCRIBE_CREATE_EXPORT));
    auto destroy = reinterpret_cast<PFN_DeleteDataTranslatorObj>(dlsym(m_library, FRAMESCRIBE_DELETE_EXPORT));
    auto length = reinterpret_cast<PFN_GetTextLength>(dlsym(m_library, FRAMESCRIBE_TEXT_LENGTH_EXPORT));
    ASSERT_NE(length, nullptr);
    CDataTranslator* translator = create();
    char out[64];
    // Three packets back to back: 86, then F0 03 71 28 01 0D, then E0 03 71 28 01 7D. The length
    // byte 03 counts 71 28 01.
    BYTE bytes[] = {0x86, 0xF0, 0x03, 0x71, 0x28, 0x01, 0x0D, 0xE0, 0x03, 0x71, 0x28, 0x01, 0x7D};
    translator->PutData(bytes, sizeof(bytes));
    // An ACK, a message in one piece, the first packet of an open message (nothing written),
    // then nothing ready; and a text cut into pieces by a small buffer.
    for (size_t expected : {std::strlen("ACK (0x86)\n\n"), std::strlen("cmdType 0x7128\n28  1 \n\n"), size_t(0), size_t(0)}) {
        // Calls that write nothing leave the buffer as it was, so without this strlen would count
        // the text of the call before.
        out[0] = '\0';
        translator->GetText(out, sizeof(out));
        EXPECT_EQ(static_cast<size_t>(length(translator)), expected);
        EXPECT_EQ(std::strlen(out), expected);
    }
    // Continues the message left open by the E0 packet above, so there is text to fetch again.
    BYTE last[] = {0xF0, 0x02, 0x71, 0x05, 0xE8};
    translator->PutData(last, sizeof(last));
    out[0] = '\0';
    // Room for ten bytes leaves nine for text, as the terminator takes the last one.
    translator->GetText(out, 10);
    EXPECT_EQ(length(translator), 9);  // 7 characters and the two line feeds
    // A null object has length 0, so a caller needs no check of its own.
    EXPECT_EQ(length(nullptr), 0);
    destroy(translator);
}

}  // namespace
