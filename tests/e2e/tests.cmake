# Real browsers end to end: headless Chromium and Firefox ESR load pages that call the
# program the way a bank's page does, over HTTP and HTTPS, from a loopback address and from
# a public one under the browsers' local network rules and the example policies
# (test_browser.sh; it needs root for the policies' mount namespace).
if(TARGET KexoPluginHost)
  add_test(NAME e2e_test_Browser
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_browser.sh $<TARGET_FILE:KexoPluginHost>)
  set_tests_properties(e2e_test_Browser PROPERTIES LABELS e2e TIMEOUT 300)
endif()
