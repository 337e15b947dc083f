# Cross build for 64-bit Windows with Debian's MinGW-w64 (the posix flavour: std::thread and
# std::mutex on winpthreads), run under Wine:
#   cmake -S . -B build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/Toolchain-mingw64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KEXO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KEXO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KEXO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KEXO_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KEXO_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's own run time (libstdc++, libgcc, winpthread) goes into every program and
# library: nothing but OpenSSL's two DLLs has to sit beside them, as on a user's machine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
# A Release build is made for size, and ships without the code nothing calls and without its
# symbol tables: the program is a small tray program beside its DLLs (about 0.75 MB, against
# 1.4 MB at -O3 with everything linked in).
# (As cache entries, also in an existing build folder: CMake would append its own -O3 to
# flags given as _INIT.)
set(CMAKE_C_FLAGS_RELEASE "-Os -DNDEBUG -ffunction-sections -fdata-sections" CACHE STRING "Flags of Release builds" FORCE)
set(CMAKE_CXX_FLAGS_RELEASE "-Os -DNDEBUG -ffunction-sections -fdata-sections" CACHE STRING "Flags of Release builds" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s -Wl,--gc-sections")
set(CMAKE_SHARED_LINKER_FLAGS_RELEASE_INIT "-s -Wl,--gc-sections")
set(CMAKE_MODULE_LINKER_FLAGS_RELEASE_INIT "-s -Wl,--gc-sections")

# CTest and GoogleTest's discovery start the programs through Wine, with a prefix of this
# build folder's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine_run.sh)
