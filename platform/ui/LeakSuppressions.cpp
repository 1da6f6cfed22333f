// LeakSanitizer suppressions for the libraries of the GTK stack, which keep process-wide caches
// (font configuration, type registrations, the display connection) until exit by design. Only
// allocations made inside these libraries are suppressed; a leak of our own code that merely
// holds their objects is still reported when our frame allocated it. The library's users get
// the symbol linked in (see CMakeLists.txt), so every program and test of the layer has them.

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libfreetype.so\n"
         "leak:libcairo.so\n"
         "leak:libgtk-4.so\n"
         "leak:libgdk_pixbuf-2.0.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libX11.so\n"
         "leak:libxkbcommon.so\n"
         "leak:libEGL_mesa.so\n"
         "leak:libGLX_mesa.so\n"
         "leak:libgallium\n"
         "leak:dri.so\n"
         "leak:libepoxy.so\n";
}
