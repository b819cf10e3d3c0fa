// The plug-in exports the inline members of its base-class library's CAbstractControl, as
// every plug-in of the host does: including the header is what emits and exports them.

#include "hostplug/AbstractControl.h"
