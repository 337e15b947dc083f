# Extra needs of the web server tests (included from tests/CMakeLists.txt).

# The programs serve HTTPS with the program's TLS material and talk to it as OpenSSL
# clients (only the tests link OpenSSL; the host opens it at run time).
find_package(OpenSSL 3 REQUIRED)
foreach(f ${files})
  get_filename_component(name ${f} NAME_WE)
  if(TARGET web_${name})
    kexo_use_test_tls(web_${name})
  endif()
endforeach()

# The host library refers to no OpenSSL function: every call goes through the table it
# binds at run time, so the program starts, and serves plain HTTP, without OpenSSL.
find_program(KEXO_NM nm)
if(KEXO_NM AND NOT KEXO_TEST_SOURCE_FILTER)
  add_test(NAME web_CoreRefersToNoOpenSSLFunction
    COMMAND sh -c "! '${KEXO_NM}' -u '$<TARGET_FILE:kexo_core>' | grep -E ' (SSL|TLS|ERR|BIO|X509|EVP|d2i|i2d|PEM|OPENSSL)_'")
  set_tests_properties(web_CoreRefersToNoOpenSSLFunction PROPERTIES LABELS web)
endif()

# The web server tests load the echo fixture as the plugin; the client's tests talk to the
# server with libcurl as a real client does.
foreach(name U_WebServer WebServerClient)
  if(TARGET web_test_${name})
    kexo_use_fixtures(web_test_${name})
  endif()
endforeach()
if(TARGET web_test_WebServerClient)
  find_package(CURL REQUIRED)
  target_link_libraries(web_test_WebServerClient PRIVATE CURL::libcurl)
endif()
