// The plug-in exports the inline members of its base-class library's CAbstractControl, as
// every plug-in of the host does: including the header is what emits and exports them.

#include "hostplug/AbstractControl.h"

#if defined(_WIN32)
// A class the plug-in imports cannot be exported by attribute: the linker is told each name,
// as a module-definition file would.
#define FRAMESCRIBE_EXPORT_NAME(name) __asm__(".section .drectve\n.ascii \" -export:" name "\"\n.text");
FRAMESCRIBE_EXPORT_NAME("_ZN16CAbstractControlC1ERKS_")
FRAMESCRIBE_EXPORT_NAME("_ZN16CAbstractControlaSERKS_")
FRAMESCRIBE_EXPORT_NAME("_ZN16CAbstractControl14fromControllerEP16CControllerMsg_t")
FRAMESCRIBE_EXPORT_NAME("_ZN16CAbstractControl12fromEventBusEP16CControllerMsg_t")
FRAMESCRIBE_EXPORT_NAME("_ZN16CAbstractControl13fromResourcesEP16CControllerMsg_t")
FRAMESCRIBE_EXPORT_NAME("_ZN16CAbstractControl7ReleaseEv")
FRAMESCRIBE_EXPORT_NAME("_ZN16CAbstractControl18dllDispatchMessageEP16CControllerMsg_t")
FRAMESCRIBE_EXPORT_NAME("_ZN16CAbstractControl13isReadyForNBREv")
FRAMESCRIBE_EXPORT_NAME("_ZN16CAbstractControl7resetDFEv")
FRAMESCRIBE_EXPORT_NAME("_ZN16CAbstractControl7loadLutEPK22CPrinterLutDescription")
FRAMESCRIBE_EXPORT_NAME("_ZNK16CAbstractControl9GetStatusEv")
#endif
