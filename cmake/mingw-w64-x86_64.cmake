# Cross-builds the Windows flavour (dbrefresh.exe) with Debian's MinGW-w64, the -posix thread
# model (std::thread and std::mutex need it). The project links any MinGW build statically (see
# CMakeLists.txt). Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DBREFRESH_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DBREFRESH_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DBREFRESH_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${DBREFRESH_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${DBREFRESH_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian puts no wine64 on the PATH.
find_program(DBREFRESH_WINE64 wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(DBREFRESH_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DBREFRESH_WINE64})
endif()
