/* Leaks the leak checker reports at the end of a sanitized build of the desktop program and
 * its tests that are not ours: fontconfig keeps what Qt's font database had it load for the
 * life of the process and frees none of it at exit, and libdbus, which Qt's X11 platform
 * uses for the desktop's services, keeps a buffer of its own the same way. */
const char *__lsan_default_suppressions(void);
const char *__lsan_default_suppressions(void) { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
