# The 64-bit Windows build (cmake/Toolchain-mingw64.cmake), included by the root CMakeLists
# once kexo_core is declared: what the core needs on Windows, the demo plugin as
# npKexoPlugin.dll, and the test programs that run under Wine.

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
# The host's controller knows no toolkit; the Windows program's view comes next to it.
add_library(kexo_controller STATIC ${PROJECT_SOURCE_DIR}/src/app/U_HostController.cpp)
target_link_libraries(kexo_controller PUBLIC kexo_core)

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

# The desktop program: the controller behind its Win32 view.
if(KEXO_BUILD_APP)
  # The window and the program's pieces, for the program and the window's tests.
  add_library(kexo_app STATIC
    ${PROJECT_SOURCE_DIR}/src/app/win32/Fm_Main.cpp
    ${PROJECT_SOURCE_DIR}/src/app/win32/U_SingleInstance.cpp
    ${PROJECT_SOURCE_DIR}/src/app/win32/U_TrustStore.cpp
    ${PROJECT_SOURCE_DIR}/src/app/U_InstanceMessage.cpp)
  target_link_libraries(kexo_app PUBLIC kexo_controller comctl32 shell32 gdi32 crypt32)
  add_executable(KexoPluginHost WIN32 ${PROJECT_SOURCE_DIR}/src/app/win32/KexoPluginHost.cpp)
  target_link_libraries(KexoPluginHost PRIVATE kexo_app)
  # The entry is wWinMain.
  target_link_options(KexoPluginHost PRIVATE -municode)
  set(KEXO_WINDOWS_ICONS
    MAIN_ICO  ${PROJECT_SOURCE_DIR}/resources/icons/main.ico
    ERROR_ICO ${PROJECT_SOURCE_DIR}/resources/icons/error.ico)
  kexo_add_windows_resources(KexoPluginHost ICON ${KEXO_WINDOWS_ICONS})
  kexo_windows_program(KexoPluginHost program "Kexo Plugin Host")
endif()

# The installer (scripts/package.sh windows), when wixl is there: the program's folder as an
# MSI that installs per user.
find_program(KEXO_WIXL wixl)
if(TARGET KexoPluginHost AND KEXO_WIXL)
  set(KEXO_MSI ${CMAKE_BINARY_DIR}/KexoPluginHost-${PROJECT_VERSION}.msi)
  set(wxs ${PROJECT_SOURCE_DIR}/packaging/windows/KexoPluginHost.wxs)
  # The file names in the package are relative to the program's folder.
  add_custom_command(OUTPUT ${KEXO_MSI}
    COMMAND ${KEXO_WIXL} -a x64
            -D Version=${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}
            -o ${KEXO_MSI} ${wxs}
    WORKING_DIRECTORY $<TARGET_FILE_DIR:KexoPluginHost>
    DEPENDS KexoPluginHost ${wxs}
    COMMENT "Packaging the installer ${KEXO_MSI}")
  add_custom_target(kexo_msi ALL DEPENDS ${KEXO_MSI})
endif()

# What a thread per connection costs on Windows, with the kept threads and without
# (bench/load/thread_start.cpp, run by scripts/bench.sh threads beside Linux's figures).
add_executable(thread_start ${PROJECT_SOURCE_DIR}/bench/load/thread_start.cpp)
target_link_libraries(thread_start PRIVATE kexo_core)

if(KEXO_BUILD_TESTS)
  enable_testing()
  # GoogleTest built for this target from the sources Debian ships (libgtest-dev).
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  include(GoogleTest)
  # The tests' support, less what only Linux has (files of another user, the desktop's proxy
  # settings).
  set(support_sources "")
  foreach(unit TempDir MainThreadPump TestEnvironment HttpExchange FixturePipe SystemErrorText)
    list(APPEND support_sources ${PROJECT_SOURCE_DIR}/tests/support/${unit}.cpp)
  endforeach()
  add_library(kexo_test_support STATIC ${support_sources})
  target_include_directories(kexo_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(kexo_test_support PUBLIC kexo_core GTest::gtest GTest::gmock)
  add_subdirectory(tests/fixtures)
  # The test programs' entry: the library search confined first, as in every program.
  add_library(kexo_windows_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/windows/TestMain.cpp)
  target_link_libraries(kexo_windows_test_main PUBLIC kexo_core GTest::gtest)

  # kexo_windows_test(<folder> <unit> [<source>]): tests/<folder>/test_<unit>.cpp (or the
  # source given) as the program <folder>_test_<unit>, run through Wine.
  function(kexo_windows_test label unit)
    set(src ${PROJECT_SOURCE_DIR}/tests/${label}/test_${unit}.cpp)
    if(ARGC GREATER 2)
      set(src ${ARGV2})
    endif()
    set(exe ${label}_test_${unit})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE kexo_test_support kexo_windows_test_main)
    # Wine's heap check (wine_run.sh) reports a free of a stale or foreign pointer, and a
    # crash of any thread is reported even when the process's exit code is 0: both fail.
    # The label is the folder's, as on Linux (this build folder holds only Windows' tests).
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS ${label}
                         FAIL_REGULAR_EXPRESSION "warn:heap|wine: Unhandled")
  endfunction()
  # The test programs both systems share. Left out, as they check what only Linux has:
  # - platform Files, Environment, IniFile: modes, owners, links, XDG folders (tests/windows
  #   holds Windows' own), Thread: kernel thread ids and Linux's stacks of the kept threads
  #   (tests/windows/test_Thread.cpp checks Windows' kept threads), DynLib: the
  #   ELF loader's rules and its texts;
  # - system KXSysTools (ELF version notes), U_ProxyOverride and U_RegistryMonitor (the
  #   desktop's proxy settings in GSettings and the file store; tests/windows drives the
  #   real registry);
  # - web WebServerClient (a libcurl client; tests/windows/web_end_to_end.sh talks to the
  #   Windows server from Linux instead).
  set(shared_tests
    platform:Base64 platform:DateTime platform:Resources platform:Strings platform:Sync
    log:ICTracer log:KXLoger_v20_2 log:KXPluginLogerBase log:KXThreads_v20_2 log:U_LogFile
    system:U_CertRequest system:U_SystemLog system:U_ThreadDialogs
    settings:SettingsLog settings:U_Settings
    plugin:FixturePlugin plugin:KXLibUtils plugin:SamplePlugin plugin:U_PluginHost plugin:U_PluginJSON
    web:U_InitSSL web:U_OpenSSL web:U_WebServer web:U_WebServer_Reports)
  foreach(test ${shared_tests})
    string(REPLACE ":" ";" test ${test})
    kexo_windows_test(${test})
  endforeach()
  # Wine's heap check makes every allocation dear: the parse of three commands of 200 000
  # members each took over 200 s with it (1.3 s without), so that test runs without it. (Read
  # by CTest after the programs' discovered tests.)
  file(WRITE ${CMAKE_BINARY_DIR}/wine_heap_check.cmake
    "set_tests_properties(SamplePlugin.CommandsWithManyMembersAreAnswered PROPERTIES ENVIRONMENT WINEDEBUG=-all)\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/wine_heap_check.cmake)
  foreach(unit FixturePlugin KXLibUtils SamplePlugin U_PluginHost U_PluginJSON)
    if(TARGET plugin_test_${unit})
      kexo_use_fixtures(plugin_test_${unit})
    endif()
  endforeach()
  if(TARGET web_test_U_WebServer)
    kexo_use_fixtures(web_test_U_WebServer)
  endif()
  foreach(unit U_InitSSL U_OpenSSL U_WebServer U_WebServer_Reports)
    if(TARGET web_test_${unit})
      kexo_add_resources(web_test_${unit} ${KEXO_TLS_RESOURCES})
      target_link_libraries(web_test_${unit} PRIVATE OpenSSL::SSL OpenSSL::Crypto)
      target_compile_definitions(web_test_${unit} PRIVATE KEXO_TLS_DIR="${PROJECT_SOURCE_DIR}/resources/tls")
    endif()
  endforeach()

  set(data ${PROJECT_SOURCE_DIR}/tests/fixtures/data)
  kexo_add_resources(platform_test_Resources
    Fixture_Text  ${data}/resource_text.txt
    FIXTURE_BYTES ${data}/resource_bytes.bin
    fixture_empty ${data}/resource_empty.txt)
  target_compile_definitions(platform_test_Resources PRIVATE KEXO_FIXTURE_DATA_DIR="${data}")
  # The loader's fixture: one copy beside the test programs, another in other/, each with
  # its own answer.
  foreach(copy beside other)
    add_library(kexo_win_fixture_${copy} MODULE ${PROJECT_SOURCE_DIR}/tests/windows/FixtureLibrary.c)
    set_target_properties(kexo_win_fixture_${copy} PROPERTIES PREFIX "" OUTPUT_NAME kexo_win_fixture)
  endforeach()
  # A DLL that leaves a marker when loaded, in a folder of its own where no search looks, and
  # one that needs it by its bare name, in another.
  add_library(kexo_win_planted SHARED ${PROJECT_SOURCE_DIR}/tests/windows/PlantedLibrary.c)
  set_target_properties(kexo_win_planted PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/planted)
  add_library(kexo_win_importer MODULE ${PROJECT_SOURCE_DIR}/tests/windows/ImportingLibrary.c)
  set_target_properties(kexo_win_importer PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/importer)
  target_link_libraries(kexo_win_importer PRIVATE kexo_win_planted)
  target_compile_definitions(kexo_win_fixture_beside PRIVATE FIXTURE_ANSWER=42)
  target_compile_definitions(kexo_win_fixture_other PRIVATE FIXTURE_ANSWER=7)
  set_target_properties(kexo_win_fixture_beside PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  set_target_properties(kexo_win_fixture_other PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/other)

  # What only Windows has: share modes, %Temp% and %AppData% as the system gives them, the
  # loader's search and its error numbers, the program's and the machine's facts.
  file(GLOB windows_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/windows/test_*.cpp)
  foreach(f ${windows_tests})
    get_filename_component(name ${f} NAME_WE)
    string(REPLACE "test_" "" unit ${name})
    # The single-instance test is of the desktop program's own code.
    if(unit STREQUAL "U_SingleInstance" AND NOT TARGET kexo_app)
      continue()
    endif()
    kexo_windows_test(windows ${unit} ${f})
  endforeach()
  if(TARGET windows_test_U_SingleInstance)
    target_link_libraries(windows_test_U_SingleInstance PRIVATE kexo_app)
  endif()
  # Two small DLLs, one with a version record and one without, and a record in the test
  # program itself.
  if(TARGET windows_test_FileVersion)
    set(module ${PROJECT_SOURCE_DIR}/tests/fixtures/version/fixture_module.c)
    add_library(windows_fixture_versioned SHARED ${module})
    kexo_add_version_record(windows_fixture_versioned 1.2.3.4 DESCRIPTION "Kexo fixture module")
    add_library(windows_fixture_unversioned SHARED ${module})
    kexo_add_version_record(windows_test_FileVersion 2.5.0.7 DESCRIPTION "Kexo version test")
    target_compile_definitions(windows_test_FileVersion PRIVATE
      KEXO_VERSIONED_LIB="$<TARGET_FILE:windows_fixture_versioned>"
      KEXO_UNVERSIONED_LIB="$<TARGET_FILE:windows_fixture_unversioned>")
    add_dependencies(windows_test_FileVersion windows_fixture_versioned windows_fixture_unversioned)
  endif()
  # The program's resources as the Windows program carries them: the TLS material as RCDATA,
  # the icons as ICON resources.
  kexo_add_resources(windows_test_Resources ${KEXO_TLS_RESOURCES})
  kexo_add_windows_resources(windows_test_Resources ICON
    MAIN_ICO  ${PROJECT_SOURCE_DIR}/resources/icons/main.ico
    ERROR_ICO ${PROJECT_SOURCE_DIR}/resources/icons/error.ico)
  target_compile_definitions(windows_test_Resources PRIVATE KEXO_TLS_DIR="${PROJECT_SOURCE_DIR}/resources/tls")
  target_link_libraries(windows_test_Resources PRIVATE gdi32)
  # The host's core without its window, in a folder laid out as installed (the plugin and
  # OpenSSL's DLLs beside the program), driven from Linux by curl over HTTP and verified HTTPS.
  add_executable(KexoCoreHost ${PROJECT_SOURCE_DIR}/tests/windows/CoreHost.cpp)
  target_link_libraries(KexoCoreHost PRIVATE kexo_controller)
  kexo_windows_program(KexoCoreHost core-host "Kexo Plugin Host core")
  add_test(NAME windows_WebEndToEnd
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/windows/web_end_to_end.sh $<TARGET_FILE:KexoCoreHost>)
  # It and the desktop program's test both own the proxy settings of the prefix's user.
  set_tests_properties(windows_WebEndToEnd PROPERTIES LABELS "windows;web" TIMEOUT 240
    RESOURCE_LOCK wine_internet_settings)
  # The desktop program as a user meets it, on a virtual display with a notification area.
  if(TARGET KexoPluginHost)
    add_test(NAME windows_DesktopProgram
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/windows/program_test.sh $<TARGET_FILE:KexoPluginHost>)
    # One virtual display at a time for the programs with a window (two Xvfb starting at once
    # under load were seen to leave one test without its display).
    set_tests_properties(windows_DesktopProgram PROPERTIES LABELS "windows;app" TIMEOUT 300
      RESOURCE_LOCK "wine_internet_settings;virtual_display")
    # The same program where the desktop gives it no window.
    add_test(NAME windows_ProgramWithoutDesktop
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/windows/no_desktop_test.sh $<TARGET_FILE:KexoPluginHost>)
    set_tests_properties(windows_ProgramWithoutDesktop PROPERTIES LABELS "windows;app" TIMEOUT 240)
  endif()
  # The window on a real desktop: its controls driven by the messages of a user's keys and
  # clicks, in one run of its test program on the virtual display.
  if(TARGET kexo_app)
    add_executable(windows_test_Fm_Main ${PROJECT_SOURCE_DIR}/tests/windows/window/test_Fm_Main.cpp)
    target_link_libraries(windows_test_Fm_Main PRIVATE kexo_app kexo_test_support kexo_windows_test_main)
    kexo_add_resources(windows_test_Fm_Main ${KEXO_TLS_RESOURCES})
    kexo_add_windows_resources(windows_test_Fm_Main ICON ${KEXO_WINDOWS_ICONS})
    kexo_use_fixtures(windows_test_Fm_Main)
    add_test(NAME windows_MainWindow
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/windows/on_desktop.sh $<TARGET_FILE:windows_test_Fm_Main>)
    set_tests_properties(windows_MainWindow PROPERTIES LABELS "windows;app" TIMEOUT 300
      RESOURCE_LOCK "wine_internet_settings;virtual_display")
  endif()
  # The installer on a new user's prefix: install, serve, remove.
  if(TARGET kexo_msi)
    add_test(NAME windows_Installer COMMAND bash ${PROJECT_SOURCE_DIR}/tests/windows/installer_test.sh ${KEXO_MSI})
    set_tests_properties(windows_Installer PROPERTIES LABELS "windows;app" TIMEOUT 300 RESOURCE_LOCK virtual_display)
  endif()
  if(TARGET windows_test_OpenSSLFolders)
    target_link_libraries(windows_test_OpenSSLFolders PRIVATE OpenSSL::Crypto)
  endif()
  if(TARGET windows_test_DynLib)
    add_dependencies(windows_test_DynLib kexo_win_fixture_beside kexo_win_fixture_other kexo_win_planted kexo_win_importer)
  endif()
endif()
