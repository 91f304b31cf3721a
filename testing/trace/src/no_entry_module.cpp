// A loadable module that serves no classes.
#include "vex_export.h"

VEX_EXPORT_C int vextest_no_entry_module() { return 1; }
