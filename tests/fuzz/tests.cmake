# The fuzz entries of untrusted input (included from tests/CMakeLists.txt). The test suite
# replays each seed corpus under tests/fixtures/fuzz/ through the entry; a build with
# KEXO_BUILD_FUZZ (clang) also makes the libFuzzer program of each entry.

# kexo_fuzz_entry(<entry> <corpus folder> <corpus define> <libFuzzer program>)
# The entry tests/fuzz/<entry>.cpp goes into its corpus replay test_<entry>.cpp, which finds the
# seed corpus tests/fixtures/fuzz/<corpus folder> through <corpus define>; with KEXO_BUILD_FUZZ
# it is also the libFuzzer program that ./scripts/fuzz.sh builds and runs:
# <libFuzzer program> <corpus folder> [libFuzzer options].
function(kexo_fuzz_entry entry corpus define program)
  set(source ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${entry}.cpp)
  if(TARGET fuzz_test_${entry})
    target_sources(fuzz_test_${entry} PRIVATE ${source})
    target_compile_definitions(fuzz_test_${entry} PRIVATE
      ${define}="${PROJECT_SOURCE_DIR}/tests/fixtures/fuzz/${corpus}")
  endif()
  if(KEXO_BUILD_FUZZ)
    add_executable(${program} ${source})
    target_link_libraries(${program} PRIVATE kexo_core)
    target_link_options(${program} PRIVATE -fsanitize=fuzzer)
    kexo_sanitizer_defaults(${program})
  endif()
endfunction()

# A request on a connection of the web server.
kexo_fuzz_entry(FuzzHttpRequest http KEXO_FUZZ_HTTP_CORPUS fuzz_http_request)
# The registry file store's file, as a user may have edited it.
kexo_fuzz_entry(FuzzRegFile regfile KEXO_FUZZ_REGFILE_CORPUS fuzz_reg_file)
# The Origin and Referer of a request, through the origin parser and the trusted-domain gate.
kexo_fuzz_entry(FuzzWebOrigin origin KEXO_FUZZ_ORIGIN_CORPUS fuzz_web_origin)
