# The 64-bit Windows build (cmake/Toolchain-mingw64.cmake), included by the root CMakeLists
# once kexo_core is declared: what the core needs on Windows, the demo plugin as
# npKexoPlugin.dll, and then the build files of the Windows parts: the desktop program
# (src/app, its Win32 view in src/app/win32) and the test programs that run under Wine
# (tests/windows).

# Wide (W) functions everywhere, no min/max macros; Windows 7's interfaces and newer.
target_compile_definitions(kexo_core PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
# WinHTTP is the platform layer's HTTP client (src/platform/win32/HttpClient).
target_link_libraries(kexo_core PUBLIC ws2_32 iphlpapi version winhttp)
# windres compiles the version records (kexo_add_version_record) and the resources.
enable_language(RC)

# Executables and DLLs land in one folder, beside OpenSSL's DLLs, as they are installed: the
# system's search for a DLL starts in the program's folder (and Wine's prefix is found from
# there, scripts/wine_run.sh). Loadable modules (plugins, fixtures) stay in their own folders.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# OpenSSL: the DLLs and the headers configured for this target, built once from Debian's
# source package by scripts/build_openssl_win64.sh into build/win64-deps (or the folder it
# printed, given as KEXO_OPENSSL_DIR).
# kexo_find_win64_dep(<variable> <pattern of the stamp file under build/win64-deps> <text>):
# unless the variable is given, the newest complete build of a dependency there (its stamp
# is written only once the build is whole).
function(kexo_find_win64_dep variable pattern text)
  if(${variable})
    return()
  endif()
  file(GLOB stamps ${PROJECT_SOURCE_DIR}/build/win64-deps/${pattern})
  list(SORT stamps COMPARE NATURAL ORDER DESCENDING)
  if(stamps)
    list(GET stamps 0 stamp)
    get_filename_component(dir ${stamp} DIRECTORY)
    get_filename_component(dir ${dir} DIRECTORY)
    set(${variable} ${dir} CACHE PATH "${text}")
  endif()
endfunction()

kexo_find_win64_dep(KEXO_OPENSSL_DIR "openssl-*/bin/.built" "OpenSSL built for Windows (scripts/build_openssl_win64.sh)")
if(NOT EXISTS ${KEXO_OPENSSL_DIR}/bin/libcrypto-3-x64.dll OR NOT EXISTS ${KEXO_OPENSSL_DIR}/include/openssl/ssl.h)
  message(FATAL_ERROR "No OpenSSL for Windows: run scripts/build_openssl_win64.sh (it builds it once, "
                      "into build/win64-deps) or give its folder as -DKEXO_OPENSSL_DIR=...")
endif()
foreach(pair crypto:Crypto ssl:SSL)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 lib)
  list(GET pair 1 component)
  set(dll ${KEXO_OPENSSL_DIR}/bin/lib${lib}-3-x64.dll)
  configure_file(${dll} ${CMAKE_BINARY_DIR}/bin/lib${lib}-3-x64.dll COPYONLY)
  # For the programs that link OpenSSL (the demo plugin, the tests' TLS clients): MinGW's
  # linker takes a DLL itself as its import library.
  add_library(OpenSSL::${component} SHARED IMPORTED)
  set_target_properties(OpenSSL::${component} PROPERTIES
    IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/bin/lib${lib}-3-x64.dll
    IMPORTED_IMPLIB ${dll}
    INTERFACE_INCLUDE_DIRECTORIES ${KEXO_OPENSSL_DIR}/include)
endforeach()
# The core opens OpenSSL at run time (src/web/U_OpenSSL): its headers only.
target_include_directories(kexo_core PRIVATE ${KEXO_OPENSSL_DIR}/include)

# libpsl with the public suffix list compiled in, built once from Debian's source package and
# list by scripts/build_libpsl_win64.sh into build/win64-deps (or the folder it printed, given
# as KEXO_LIBPSL_DIR): the site a trust question's No covers (src/settings/U_Settings_Origin).
kexo_find_win64_dep(KEXO_LIBPSL_DIR "libpsl-*/lib/.built" "libpsl built for Windows (scripts/build_libpsl_win64.sh)")
if(NOT EXISTS ${KEXO_LIBPSL_DIR}/lib/libpsl.a OR NOT EXISTS ${KEXO_LIBPSL_DIR}/include/libpsl.h)
  message(FATAL_ERROR "No libpsl for Windows: run scripts/build_libpsl_win64.sh (it builds it once, "
                      "into build/win64-deps) or give its folder as -DKEXO_LIBPSL_DIR=...")
endif()
add_library(PSL::psl STATIC IMPORTED)
set_target_properties(PSL::psl PROPERTIES
  IMPORTED_LOCATION ${KEXO_LIBPSL_DIR}/lib/libpsl.a
  INTERFACE_INCLUDE_DIRECTORIES ${KEXO_LIBPSL_DIR}/include
  INTERFACE_COMPILE_DEFINITIONS PSL_STATIC
  INTERFACE_LINK_LIBRARIES ws2_32)
target_link_libraries(kexo_core PRIVATE PSL::psl)

# A header-only piece Debian ships for its own architecture that holds for Windows as it is:
# the JSON reader. It is reached through a folder of its own so that no other header of the
# Linux system is on the include path.
set(KEXO_WIN_HEADERS ${CMAKE_BINARY_DIR}/third-party/include)
file(MAKE_DIRECTORY ${KEXO_WIN_HEADERS})
file(CREATE_LINK /usr/include/nlohmann ${KEXO_WIN_HEADERS}/nlohmann SYMBOLIC)
target_include_directories(kexo_core SYSTEM PUBLIC ${KEXO_WIN_HEADERS})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${KEXO_WIN_HEADERS})

add_subdirectory(samples/plugin)

# The program's icons as the Windows program carries them (ICON resources); the window's and
# the resources' tests carry the same.
set(KEXO_WINDOWS_ICONS
  MAIN_ICO  ${PROJECT_SOURCE_DIR}/resources/icons/main.ico
  ERROR_ICO ${PROJECT_SOURCE_DIR}/resources/icons/error.ico)

# kexo_windows_program(<target> <folder> <description>): the program with the TLS material and
# its version record, in <build>/<folder> laid out as installed: the demo plugin and OpenSSL's
# DLLs beside it.
function(kexo_windows_program target folder description)
  kexo_add_resources(${target} ${KEXO_TLS_RESOURCES})
  kexo_add_version_record(${target} ${PROJECT_VERSION} DESCRIPTION "${description}")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${folder})
  add_dependencies(${target} kexo_sample_plugin)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kexo_sample_plugin>
            ${CMAKE_BINARY_DIR}/bin/libcrypto-3-x64.dll ${CMAKE_BINARY_DIR}/bin/libssl-3-x64.dll
            $<TARGET_FILE_DIR:${target}>)
endfunction()

# The host's controller, and with KEXO_BUILD_APP the desktop program on its Win32 view and its
# installer (src/app/win32/CMakeLists.txt).
add_subdirectory(src/app)

# What a thread per connection costs on Windows, with the kept threads and without
# (bench/load/thread_start.cpp, run by scripts/bench.sh threads beside Linux's figures).
add_executable(thread_start ${PROJECT_SOURCE_DIR}/bench/load/thread_start.cpp)
target_link_libraries(thread_start PRIVATE kexo_core)

if(KEXO_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
