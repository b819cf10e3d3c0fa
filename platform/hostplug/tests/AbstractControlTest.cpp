/*
 * Checks which message handlers of the control base delete what they are given, and that copying a
 * control carries its status and flags.
 */
#include <gtest/gtest.h>

#include "hostplug/AbstractControl.h"

namespace {

// Counts its own destruction through a reference, so the counter must outlive the message.
class CountedMessage : public CControllerMsg_t {
public:
    explicit CountedMessage(int& deleted) : m_deleted(deleted) {}
    ~CountedMessage() override { ++m_deleted; }

private:
    int& m_deleted;
};

class TestControl : public CAbstractControl {
public:
    explicit TestControl(int32_t status) { m_status = status; m_flags = 7; }
    bool Initialize() override { return true; }
    void Start() override {}
    void Stop() override {}
    const char* GetName() const override { return "test"; }
    uint32_t Flags() const { return m_flags; }
};

TEST(AbstractControl, EventBusAndResourcesFreeTheMessageTheyAreHanded) {
    TestControl control(0);
    int deleted = 0;
    control.fromEventBus(new CountedMessage(deleted));
    control.fromResources(new CountedMessage(deleted));
    control.fromEventBus(nullptr);
    control.fromResources(nullptr);
    EXPECT_EQ(deleted, 2);

    // On the stack, so a handler that deleted it would be an error; its own destructor runs only
    // after the last check, so the count stays 2.
    CountedMessage kept(deleted);
    control.fromController(&kept);
    control.dllDispatchMessage(&kept);
    EXPECT_EQ(deleted, 2);
}

TEST(AbstractControl, CopiesBothFieldsAndIsNeverReadyForNbr) {
    TestControl a(5);
    TestControl b(a);
    EXPECT_EQ(b.GetStatus(), 5);
    EXPECT_EQ(b.Flags(), 7u);
    TestControl c(9);
    c = a;
    EXPECT_EQ(c.GetStatus(), 5);
    EXPECT_FALSE(c.isReadyForNBR());
}

}  // namespace
