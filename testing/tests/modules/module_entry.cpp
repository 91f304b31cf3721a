/*
 * Exports one C function that bumps the counter through a virtual call.
 */
#include "counter.h"
#include "vex_export.h"

VEX_EXPORT_C int vex_test_bump() {
    static CounterHolder holder;
    return holder.Bump();
}
