/* A library that tests load into a signed program with LD_PRELOAD, as an attacker would inject
   code. Built without sanitizers, so that it loads into programs built without them. */

int orv_injected_library_marker(void) { return 42; }
