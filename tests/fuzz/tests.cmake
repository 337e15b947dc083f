# The fuzz entries of untrusted input (included from tests/CMakeLists.txt). The test suite
# replays each seed corpus under tests/fixtures/fuzz/ through the entry; a build with
# KEXO_BUILD_FUZZ (clang) also makes the libFuzzer program of each entry.

set(KEXO_FUZZ_HTTP_CORPUS ${PROJECT_SOURCE_DIR}/tests/fixtures/fuzz/http)

if(TARGET fuzz_test_FuzzHttpRequest)
  target_sources(fuzz_test_FuzzHttpRequest PRIVATE ${CMAKE_CURRENT_LIST_DIR}/FuzzHttpRequest.cpp)
  target_compile_definitions(fuzz_test_FuzzHttpRequest PRIVATE KEXO_FUZZ_HTTP_CORPUS="${KEXO_FUZZ_HTTP_CORPUS}")
endif()

if(KEXO_BUILD_FUZZ)
  # ./scripts/fuzz.sh builds and runs it: fuzz_http_request <corpus folder> [libFuzzer options]
  add_executable(fuzz_http_request ${CMAKE_CURRENT_LIST_DIR}/FuzzHttpRequest.cpp)
  target_link_libraries(fuzz_http_request PRIVATE kexo_core)
  target_link_options(fuzz_http_request PRIVATE -fsanitize=fuzzer)
  kexo_sanitizer_defaults(fuzz_http_request)
endif()

# The registry file store's file, as a user may have edited it.
set(KEXO_FUZZ_REGFILE_CORPUS ${PROJECT_SOURCE_DIR}/tests/fixtures/fuzz/regfile)

if(TARGET fuzz_test_FuzzRegFile)
  target_sources(fuzz_test_FuzzRegFile PRIVATE ${CMAKE_CURRENT_LIST_DIR}/FuzzRegFile.cpp)
  target_compile_definitions(fuzz_test_FuzzRegFile PRIVATE KEXO_FUZZ_REGFILE_CORPUS="${KEXO_FUZZ_REGFILE_CORPUS}")
endif()

if(KEXO_BUILD_FUZZ)
  # ./scripts/fuzz.sh [seconds] regfile builds and runs it: fuzz_reg_file <corpus folder> [libFuzzer options]
  add_executable(fuzz_reg_file ${CMAKE_CURRENT_LIST_DIR}/FuzzRegFile.cpp)
  target_link_libraries(fuzz_reg_file PRIVATE kexo_core)
  target_link_options(fuzz_reg_file PRIVATE -fsanitize=fuzzer)
  kexo_sanitizer_defaults(fuzz_reg_file)
endif()
