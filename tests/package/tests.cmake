# The Debian package: CPack builds it from this build tree, and the test unpacks it into a
# scratch root and runs the program and kexo-trust from there (test_package.sh), then, as
# root, installs, upgrades and purges it in a throw-away copy of the machine
# (installed_root.sh); 77 (skipped) when that copy cannot be made here.
if(TARGET KexoPluginHost)
  add_test(NAME package_test_DebianPackage
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_package.sh ${CMAKE_BINARY_DIR} ${CMAKE_CPACK_COMMAND})
  # About three minutes on an idle machine (Firefox started several times, the package
  # installed, upgraded, removed and purged, a user's part of the removal that runs out of
  # its time); the rest is room for the builds that share the machine.
  set_tests_properties(package_test_DebianPackage PROPERTIES LABELS package TIMEOUT 420 SKIP_RETURN_CODE 77)
endif()
