// A module whose only job is to be loaded: the tests ask where it lies and whether it is still open.
#include "vex_export.h"

VEX_EXPORT_C int oxa_system_probe() { return 42; }
