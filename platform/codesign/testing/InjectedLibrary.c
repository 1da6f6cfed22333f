/* A library that tests load into a signed program with LD_PRELOAD, as an attacker injects code.
   Like an attacker's, it removes the variable before the program's own code can see it. Built
   without sanitizers, so that it loads into any program. */

#include <stdlib.h>

__attribute__((constructor)) static void hide(void) { unsetenv("LD_PRELOAD"); }

int orv_injected_library_marker(void) { return 42; }
