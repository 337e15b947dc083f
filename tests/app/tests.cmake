# Extra needs of the desktop program's tests (included from tests/CMakeLists.txt): the window
# and its platform pieces in-process on Qt's offscreen platform, and the real program started
# as a process.

find_package(Qt6 6.4 REQUIRED COMPONENTS Test)

foreach(f ${files})
  get_filename_component(name ${f} NAME_WE)
  if(TARGET app_${name})
    target_link_libraries(app_${name} PRIVATE kexo_app Qt6::Test)
    kexo_add_resources(app_${name} ${KEXO_APP_RESOURCES})
    kexo_use_fixtures(app_${name})
    kexo_app_sanitizer_defaults(app_${name})
  endif()
endforeach()

# The window's start checks that the host's name resolves: resolved to loopback here, so
# the tests of a clean start do not depend on the machine's resolver.
if(TARGET app_test_Fm_Main)
  target_sources(app_test_Fm_Main PRIVATE ${CMAKE_CURRENT_LIST_DIR}/LoopbackResolver.c)
  # A stand-in for the desktop's handler of local files (a Qt slot).
  set_target_properties(app_test_Fm_Main PROPERTIES AUTOMOC ON)
endif()

# The program as a process, and the same resolver as a library preloaded into it. The
# library carries no sanitizer: it is loaded before the program's own runtime.
if(TARGET app_test_KexoPluginHost)
  add_library(app_loopback_resolver SHARED ${CMAKE_CURRENT_LIST_DIR}/LoopbackResolver.c)
  set_property(TARGET app_loopback_resolver PROPERTY COMPILE_OPTIONS "")
  set_property(TARGET app_loopback_resolver PROPERTY LINK_OPTIONS "")
  target_link_libraries(app_loopback_resolver PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(app_test_KexoPluginHost KexoPluginHost kexo_app_plugin app_loopback_resolver)
  target_compile_definitions(app_test_KexoPluginHost PRIVATE
    KEXO_PROGRAM="$<TARGET_FILE:KexoPluginHost>"
    KEXO_LOOPBACK_RESOLVER="$<TARGET_FILE:app_loopback_resolver>")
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
