/*
 * Defines the namespace URI that marks an element as known.
 */
#include "CFDoc.h"

const char kCFDocNamespace[] = "urn:vex:cfdoc:1.0";
