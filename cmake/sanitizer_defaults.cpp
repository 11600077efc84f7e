// Defaults of the sanitizer runtimes, compiled into every program of a
// sanitizer build: the tests, their discovery at build time and runs by hand
// then behave alike, with no environment to set.

extern "C" {

// Leak checking stays on; a report ends the program with a failure.
const char* __asan_default_options() { return "detect_leaks=1:check_initialization_order=1:strict_init_order=1"; }

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

// Leaks that live wholly inside the desktop libraries: caches and type
// registrations they keep for the life of the process. Only those libraries
// are named here, never our own code.
const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}

}
