# The 64-bit Windows build (cmake/Toolchain-mingw64.cmake), included by the root CMakeLists.
# The core comes to Windows unit by unit: KEXO_WINDOWS_UNITS names the platform units whose
# code builds for Windows so far, and only their test programs are built and run (by CTest,
# through Wine). The layers above the platform follow once every unit below them is there.
set(KEXO_WINDOWS_UNITS Base64 DateTime DynLib Environment FileVersion Files IniFile Object ProgramInfo Socket Strings Sync
  Dialogs PortOwner Registry Resources Thread Values)

set(sources "")
foreach(unit ${KEXO_WINDOWS_UNITS})
  foreach(dir platform platform/win32)
    # A unit's Windows part may come in pieces (<unit>Api.cpp: the system calls apart).
    file(GLOB pieces ${PROJECT_SOURCE_DIR}/src/${dir}/${unit}.cpp ${PROJECT_SOURCE_DIR}/src/${dir}/${unit}Api.cpp)
    list(APPEND sources ${pieces})
  endforeach()
endforeach()
# The system layer's units that build for Windows so far.
foreach(unit KXSysTools_v20_2 U_SystemLog U_RegistryMonitor U_ProxyOverride U_ThreadDialogs)
  list(APPEND sources ${PROJECT_SOURCE_DIR}/src/system/${unit}.cpp)
endforeach()
# The log and the settings build whole.
file(GLOB layers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/log/*.cpp ${PROJECT_SOURCE_DIR}/src/settings/*.cpp)
list(APPEND sources ${layers})
add_library(kexo_core STATIC ${sources})
target_include_directories(kexo_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
# Wide (W) functions everywhere, no min/max macros; Windows 7's interfaces and newer.
target_compile_definitions(kexo_core PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
target_link_libraries(kexo_core PUBLIC Threads::Threads ws2_32 iphlpapi version)
# windres compiles the version records (kexo_add_version_record) and resources.
enable_language(RC)

# Every program and DLL of the build in one folder, beside OpenSSL's DLLs, as they are
# installed: the system's search for a DLL starts in the program's folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

if(KEXO_BUILD_TESTS)
  enable_testing()
  # GoogleTest built for this target from the sources Debian ships (libgtest-dev).
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  include(GoogleTest)
  set(support_sources ${PROJECT_SOURCE_DIR}/tests/support/TempDir.cpp ${PROJECT_SOURCE_DIR}/tests/support/MainThreadPump.cpp)
  add_library(kexo_test_support STATIC ${support_sources})
  target_include_directories(kexo_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(kexo_test_support PUBLIC kexo_core GTest::gtest GTest::gmock)

  # kexo_windows_test(<folder> <unit> [<source>]): tests/<folder>/test_<unit>.cpp (or the
  # source given) as the program <folder>_test_<unit>, run through Wine.
  function(kexo_windows_test label unit)
    set(src ${PROJECT_SOURCE_DIR}/tests/${label}/test_${unit}.cpp)
    if(ARGC GREATER 2)
      set(src ${ARGV2})
    endif()
    set(exe ${label}_test_${unit})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE kexo_test_support GTest::gtest_main)
    gtest_discover_tests(${exe} PROPERTIES LABELS "${label};windows" DISCOVERY_TIMEOUT 120)
  endfunction()
  # The test programs both systems share. Left out: the Files, Environment and IniFile
  # programs check what only Linux has (modes, owners, links, XDG folders; tests/windows
  # holds Windows' own), and Thread reads kernel thread ids and checks the pool of kept
  # threads, which Windows has not.
  foreach(unit Base64 DateTime Resources Strings Sync)
    kexo_windows_test(platform ${unit})
  endforeach()
  foreach(test log:KXThreads_v20_2 system:U_SystemLog system:U_ThreadDialogs)
    string(REPLACE ":" ";" test ${test})
    kexo_windows_test(${test})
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
  target_compile_definitions(kexo_win_fixture_beside PRIVATE FIXTURE_ANSWER=42)
  target_compile_definitions(kexo_win_fixture_other PRIVATE FIXTURE_ANSWER=7)
  set_target_properties(kexo_win_fixture_other PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/other RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/other)

  # What only Windows has: share modes, %Temp% and %AppData% as the system gives them, the
  # loader's search and its error numbers, the program's and the machine's facts.
  file(GLOB windows_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/windows/test_*.cpp)
  foreach(f ${windows_tests})
    get_filename_component(name ${f} NAME_WE)
    string(REPLACE "test_" "" unit ${name})
    kexo_windows_test(windows ${unit} ${f})
  endforeach()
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
  if(TARGET windows_test_DynLib)
    add_dependencies(windows_test_DynLib kexo_win_fixture_beside kexo_win_fixture_other)
  endif()
endif()
