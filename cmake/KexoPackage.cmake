# The Debian package of the desktop program (scripts/package.sh runs CPack on a Release build):
#   /usr/lib/kexo-plugin-host/      KexoPluginHost and the demo plugin beside it, where the
#                                   host looks for the plugin first
#   /usr/bin/kexo-plugin-host       a link to the program (the program finds its folder
#                                   through /proc/self/exe, so the link leaves that alone)
#   /usr/bin/kexo-trust             trusts the host's authority in the user's NSS databases
#   /usr/share/kexo-plugin-host/    that authority's certificate
#   /usr/share/applications/, /etc/xdg/autostart/, /usr/share/icons/hicolor/
#                                   the menu entry, the start at login and the icon

set(kexo_pkg_dir lib/kexo-plugin-host)
set(kexo_pkg_src ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS KexoPluginHost RUNTIME DESTINATION ${kexo_pkg_dir})
get_property(kexo_pkg_plugin GLOBAL PROPERTY KEXO_SAMPLE_PLUGIN_TARGET)
if(kexo_pkg_plugin)
  install(TARGETS ${kexo_pkg_plugin} LIBRARY DESTINATION ${kexo_pkg_dir})
endif()

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK ../${kexo_pkg_dir}/KexoPluginHost ${CMAKE_BINARY_DIR}/packaging/kexo-plugin-host SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/kexo-plugin-host DESTINATION bin)
install(PROGRAMS ${kexo_pkg_src}/kexo-trust DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/resources/tls/ca.crt DESTINATION share/kexo-plugin-host)
install(FILES ${kexo_pkg_src}/kexo-plugin-host.desktop DESTINATION share/applications)
# The autostart entry lives in the system's folder, outside the prefix: every user's session
# starts the host, and a user turns it off with a copy of the entry in ~/.config/autostart
# that says Hidden=true.
install(FILES ${kexo_pkg_src}/kexo-plugin-host-autostart.desktop DESTINATION /etc/xdg/autostart
        RENAME kexo-plugin-host.desktop)
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/main.png DESTINATION share/icons/hicolor/64x64/apps
        RENAME kexo-plugin-host.png)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kexo-plugin-host)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kexo Plugin Host developers <kexo-plugin-host@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Loopback host that lets banking pages use a local crypto plugin")
set(CPACK_PACKAGE_DESCRIPTION
  "Kexo Plugin Host runs in the background of a desktop session and answers web pages of an
internet-banking service on 127.0.0.1 (HTTP 11754, HTTPS 11755) by handing their commands
to the crypto plugin installed beside it. kexo-trust makes the user's browsers trust its
HTTPS certificate.")
# The autostart entry's absolute destination lands in the package, not in the build machine's
# /etc, when CPack installs through DESTDIR; the prefix is then its own, whatever the build's.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The libraries the program and the plugin link come from dpkg-shlibdeps; the ones opened at
# run time (OpenSSL for HTTPS, libcurl for the test enrolment) and the trust helper's
# certutil are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3, libcurl4, libnss3-tools")
# The dialog's Russian buttons, the Wayland platform, and the desktop's proxy settings schema.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n, qt6-wayland, gsettings-desktop-schemas")
include(CPack)
