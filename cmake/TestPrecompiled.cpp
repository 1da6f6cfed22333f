// The owner of the test programs' precompiled header (cmake/Orvane.cmake, ORV_TEST_PCH): the
// header is made with this program's flags, which are every test program's.
int main() { return 0; }
