// The program "Orvane Installer": the window installer, or the command-line install with
// --install / --quiet.
#include "Installer/Installer/OVNInstallFlow.h"

int main(int argc, char** argv) { return OVNInstallFlow::main(argc, argv); }
