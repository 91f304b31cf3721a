/*
 * Counts calls from zero, so the first one returns 1.
 */
#include "counter.h"

static int g_counter = 0;

int CounterBump() { return ++g_counter; }
