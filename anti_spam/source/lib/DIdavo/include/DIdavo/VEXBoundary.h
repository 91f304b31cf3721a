#pragma once

// Where an exception becomes an engine code: at the boundary of an operation called from outside
// its library (an interface slot, an exported function), and nowhere below it. Code below a
// boundary throws VEXErrorException after its one log line and leaves the catching to it.

// The code of the exception in flight, logged at level error with the operation's name; call it
// only inside a catch handler. A VEXErrorException logs "<name>: VEXErrorException: <its code's
// name>" and gives its code; a std::exception logs "<name>: std::exception: <its text>" and
// anything else `unknown_format` with the name, and both give `failure`.
[[nodiscard]] int VEXExceptionCode(const char* name, int failure,
                                   const char* unknown_format = "%hs: unknown exception caught");
