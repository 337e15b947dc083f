# Extra needs of the desktop program's tests (included from tests/CMakeLists.txt): the
# controller with a window of the test's own, without Qt; the Qt window and its platform
# pieces in-process on Qt's offscreen platform; and the real program started as a process.

find_package(Qt6 6.4 REQUIRED COMPONENTS Test)

if(TARGET app_test_U_HostController)
  target_link_libraries(app_test_U_HostController PRIVATE kexo_controller)
  kexo_add_resources(app_test_U_HostController ${KEXO_TLS_RESOURCES})
  kexo_use_fixtures(app_test_U_HostController)
endif()

foreach(f ${files})
  get_filename_component(name ${f} NAME_WE)
  if(TARGET app_${name} AND NOT name STREQUAL "test_U_HostController")
    target_link_libraries(app_${name} PRIVATE kexo_app Qt6::Test)
    kexo_add_resources(app_${name} ${KEXO_APP_RESOURCES})
    kexo_use_fixtures(app_${name})
    kexo_app_sanitizer_defaults(app_${name})
  endif()
endforeach()

# A stand-in for the desktop's handler of local files (a Qt slot).
if(TARGET app_test_Fm_Main)
  set_target_properties(app_test_Fm_Main PROPERTIES AUTOMOC ON)
endif()

# The program as a process.
if(TARGET app_test_KexoPluginHost)
  add_dependencies(app_test_KexoPluginHost KexoPluginHost kexo_app_plugin)
  target_compile_definitions(app_test_KexoPluginHost PRIVATE KEXO_PROGRAM="$<TARGET_FILE:KexoPluginHost>")
endif()

# A desktop session of the tests' own: Xvfb, an X session manager (libSM, libICE) and a
# stand-in Wayland socket.
pkg_check_modules(XSMP REQUIRED IMPORTED_TARGET sm ice)
foreach(t app_test_KexoPluginHost app_test_U_QtPlatform)
  if(TARGET ${t})
    target_sources(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/DesktopSession.cpp)
    target_link_libraries(${t} PRIVATE PkgConfig::XSMP)
  endif()
endforeach()
