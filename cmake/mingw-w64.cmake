# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (POSIX threads,
# so std::thread and the coroutine machinery behave as on Linux), against the
# dependency prefix that scripts/setup-windows.sh builds. Tests run in Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(ZM_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZM_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZM_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ZM_MINGW}-windres)

# The prefix: given, from the environment, or the one the setup script names.
if(NOT ZM_WINDOWS_PREFIX)
  if(DEFINED ENV{ZM_WINDOWS_PREFIX} AND NOT "$ENV{ZM_WINDOWS_PREFIX}" STREQUAL "")
    set(ZM_WINDOWS_PREFIX "$ENV{ZM_WINDOWS_PREFIX}")
  else()
    execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/setup-windows.sh --print-prefix
                    OUTPUT_VARIABLE ZM_WINDOWS_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endif()
endif()
if(NOT EXISTS "${ZM_WINDOWS_PREFIX}/lib/libssl.a")
  message(FATAL_ERROR "no Windows dependencies in ${ZM_WINDOWS_PREFIX}: run scripts/setup-windows.sh")
endif()
# try_compile projects read this file again and need the prefix too.
set(ENV{ZM_WINDOWS_PREFIX} "${ZM_WINDOWS_PREFIX}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZM_WINDOWS_PREFIX)

# Libraries and headers only from the prefix (never the host's); programs
# from the host.
set(CMAKE_FIND_ROOT_PATH "${ZM_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${ZM_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Windows 7 is the oldest system the program runs on: no newer API may slip
# in. Wide-character Win32 entry points throughout; windows.h without the old
# Winsock (Asio brings the new one) and without min/max macros. An unoptimised unity
# object of the network code holds more sections than the default format allows.
set(zm_windows_flags "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601 -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -Wa,-mbig-obj")
set(CMAKE_C_FLAGS_INIT "${zm_windows_flags}")
set(CMAKE_CXX_FLAGS_INIT "${zm_windows_flags}")
# No DLLs of the compiler's run time to ship beside the program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
# The tests' Wine prefix is made once by the setup script, never the user's
# own ~/.wine; Wine's own messages and its menu entries stay off.
if(NOT ZM_WINEPREFIX)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/setup-windows.sh --print-wineprefix
                  OUTPUT_VARIABLE ZM_WINEPREFIX OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
set(ZM_EMULATOR_ENV "WINEPREFIX=${ZM_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=winemenubuilder.exe=d")
