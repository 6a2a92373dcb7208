# Cross-build for 64-bit Windows with Debian's MinGW-w64 (posix threads).
# UNMIX_WINDOWS_DEPS lists the folders scripts/windows/windows_deps.sh prints.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${UNMIX_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Windows gives the stack 16-byte alignment only: wider vector spills must
# not use aligned moves (the unaligned ones compute the same).
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
# One file per program: the C++, Fortran and thread run times linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Tests run under Wine, through the project's wrapper, which starts a
# program again when Wine failed to start it.
find_program(UNMIX_WINE wine)
if(UNMIX_WINE)
  get_filename_component(wine_run ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine_run.sh ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${wine_run})
endif()
