// Defines one global int, which starts at zero through static initialisation.
int unused_placeholder;
