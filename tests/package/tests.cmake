# The Debian package: CPack builds it from this build tree, and the test unpacks it into a
# scratch root and runs the program and kexo-trust from there (test_package.sh).
if(TARGET KexoPluginHost)
  add_test(NAME package_test_DebianPackage
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_package.sh ${CMAKE_BINARY_DIR} ${CMAKE_CPACK_COMMAND})
  set_tests_properties(package_test_DebianPackage PROPERTIES LABELS package TIMEOUT 300)
endif()
