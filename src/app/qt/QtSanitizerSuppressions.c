/* Reports of the sanitizers at the end of, or while running, a sanitized build of the desktop
 * program and its tests that are not ours to fix:
 * - leaks: fontconfig keeps what Qt's font database had it load for the life of the process
 *   and frees none of it at exit, and libdbus, which Qt's X11 platform uses for the desktop's
 *   services, keeps a buffer of its own the same way;
 * - libxkbcommon-x11, which reads the keyboard map for Qt's X11 platform, copies atom names
 *   out of the X server's replies with strndup, and the address checker sometimes finds that
 *   copy reading past the reply's buffer (inside that library, depending on the keymap and
 *   the heap). */
const char* __lsan_default_suppressions(void);
const char* __lsan_default_suppressions(void) { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
const char* __asan_default_suppressions(void);
const char* __asan_default_suppressions(void) { return "interceptor_via_lib:libxkbcommon-x11.so\n"; }
