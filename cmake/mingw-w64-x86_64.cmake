# Cross-compiles for Windows 10/11 x64 with Debian's mingw-w64 (the posix threading model, which
# std::thread, std::jthread and std::mutex need). The runtime libraries are linked statically, so
# the programs import only Windows' own DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVIK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVIK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVIK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVIK_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${ORVIK_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ORVIK_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# Windows 10 is the oldest system the program supports.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
# libgcc, libstdc++ and winpthread go into each program instead of beside it as DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Libraries and headers come from the mingw-w64 system root and the prefixes of the cross-built
# libraries (ORVIK_WINDOWS_PREFIXES, a list given by scripts/windows-deps); programs run on the build
# machine come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVIK_MINGW_TRIPLET} ${ORVIK_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVIK_WINDOWS_PREFIXES)

# Tests (and GoogleTest's discovery of them) run the Windows programs under wine, through
# tests/windows/wine-program (which starts a program again once when wine failed to start it);
# scripts/wine-test gives wine a prefix of its own inside the build folder.
find_program(ORVIK_WINE wine)
if(ORVIK_WINE)
  set(ORVIK_WINE_PROGRAM "${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-program;${ORVIK_WINE}")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ORVIK_WINE_PROGRAM}")
endif()
