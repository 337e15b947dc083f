# The Debian package of the desktop program (scripts/package.sh runs CPack on a Release build):
#   /usr/lib/kexo-plugin-host/      KexoPluginHost and the demo plugin beside it, where the
#                                   host looks for the plugin first
#   /usr/bin/kexo-plugin-host       a link to the program (the program finds its folder
#                                   through /proc/self/exe, so the link leaves that alone)
#   /usr/bin/kexo-trust             trusts the host's authority in the user's NSS databases
#   /usr/share/kexo-plugin-host/    that authority's certificate, and in policies/ example
#                                   browser policies for pages of the internet (not in effect)
#   /usr/share/applications/, /etc/xdg/autostart/, /usr/share/icons/hicolor/
#                                   the menu entry, the start at login and the icon
#   /etc/firefox/policies/policies.json
#                                   Firefox's system policy: every profile imports the authority
#                                   at Firefox's start (Debian's firefox-esr reads it there)
#   /etc/chromium/policies/managed/kexo-plugin-host.json
#                                   Debian's Chromium trusts the authority through its policy
# The maintainer scripts (packaging/debian): before removal every user's stores are cleared
# of the authority (kexo-trust remove --all-users) and before removal or an upgrade the
# running hosts are ended.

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
# Firefox's one system policy file is a configuration file of the package: an administrator
# with a policy of their own keeps theirs at the upgrade question and adds its Certificates
# entry to it. It names the installed authority, so once the package is removed it imports
# nothing even while the file stays until the purge.
install(FILES ${kexo_pkg_src}/firefox-policies.json DESTINATION /etc/firefox/policies RENAME policies.json)
# Chromium merges every file of its policy folder, so the package's own file there harms no
# one else's. It carries the authority itself (the policy takes no file name), so it must go
# with the package at removal, not only at the purge, or Chromium would trust the authority
# on: the policy lives in /usr/share and /etc holds a link to it, which is no configuration
# file and goes at removal (Chromium follows the link).
file(READ ${PROJECT_SOURCE_DIR}/resources/tls/ca.crt kexo_pkg_ca)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/tls/ca.crt)
string(REGEX REPLACE "-----[A-Z ]+-----|[\r\n]" "" kexo_pkg_ca "${kexo_pkg_ca}")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/chromium-policy.json "{\n  \"CACertificates\": [\"${kexo_pkg_ca}\"]\n}\n")
install(FILES ${CMAKE_BINARY_DIR}/packaging/chromium-policy.json DESTINATION share/kexo-plugin-host)
file(CREATE_LINK /usr/share/kexo-plugin-host/chromium-policy.json
     ${CMAKE_BINARY_DIR}/packaging/kexo-plugin-host.json SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/kexo-plugin-host.json DESTINATION /etc/chromium/policies/managed)
# Example policies that let a bank's page on the internet reach the host, for an
# administrator to copy into place; installed here they are in effect nowhere.
foreach(kexo_pkg_policy chromium-local-network-access.json firefox-local-network-access.json)
  if(EXISTS ${kexo_pkg_src}/policies/${kexo_pkg_policy})
    install(FILES ${kexo_pkg_src}/policies/${kexo_pkg_policy} DESTINATION share/kexo-plugin-host/policies)
  endif()
endforeach()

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
# run time (OpenSSL for HTTPS, libcurl for the test enrolment) and kexo-trust's certutil and
# sqlite3 are named here. OpenSSL is named only when no packaged library links it: the
# demo plugin links libcrypto, which shlibdeps already turns into libssl3, and a second
# libssl3 in Depends would be a duplicate.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(kexo_pkg_depends libcurl4 libnss3-tools sqlite3)
set(kexo_pkg_plugin_libs)
if(kexo_pkg_plugin)
  get_target_property(kexo_pkg_plugin_libs ${kexo_pkg_plugin} LINK_LIBRARIES)
endif()
if(NOT "OpenSSL::Crypto" IN_LIST kexo_pkg_plugin_libs AND NOT "OpenSSL::SSL" IN_LIST kexo_pkg_plugin_libs)
  list(PREPEND kexo_pkg_depends libssl3)
endif()
list(JOIN kexo_pkg_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# The dialog's Russian buttons, the Wayland platform, the desktop's proxy settings schema,
# and a resolver of *.localhost names for programs other than browsers.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "qt6-translations-l10n, qt6-wayland, gsettings-desktop-schemas, libnss-myhostname")
# Its own maintainer scripts and the list of its configuration files (CPack marks none itself
# when it installs through DESTDIR). With a postinst and a postrm of the package's own, CPack
# adds none of its own, which would run ldconfig for the plugin in /usr/lib/kexo-plugin-host
# (it does so for any library whose folder's parent is /usr/lib).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${kexo_pkg_src}/debian/conffiles;${kexo_pkg_src}/debian/postinst;${kexo_pkg_src}/debian/prerm;${kexo_pkg_src}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The package holds the program and the plugin only: packing it builds nothing else (the
# scripts build those two first), so a test program that does not compile cannot stop it.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
