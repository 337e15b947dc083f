# A real browser end to end: headless Chromium loads a page served on 127.0.0.1 that calls the
# program the way a bank's page does, over HTTP and HTTPS (test_browser.sh).
if(TARGET KexoPluginHost)
  add_test(NAME e2e_test_Browser
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_browser.sh $<TARGET_FILE:KexoPluginHost>)
  set_tests_properties(e2e_test_Browser PROPERTIES LABELS e2e TIMEOUT 300)
endif()
