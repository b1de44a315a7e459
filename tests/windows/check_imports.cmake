# cmake -DOBJDUMP=... -DPROGRAM=file.exe -P check_imports.cmake
cmake_minimum_required(VERSION 3.25)
# Fails when the program imports a DLL that is not part of Windows 10 itself (libstdc++, libgcc,
# winpthread, or a third-party library's DLL), so that the program runs without anything beside it.
set(system_dlls
  advapi32.dll bcrypt.dll comctl32.dll comdlg32.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll
  msvcrt.dll mswsock.dll ncrypt.dll normaliz.dll ole32.dll oleaut32.dll rpcrt4.dll secur32.dll
  setupapi.dll shell32.dll shlwapi.dll user32.dll userenv.dll version.dll winhttp.dll winspool.drv
  wintrust.dll wldap32.dll ws2_32.dll)

execute_process(COMMAND "${OBJDUMP}" -p "${PROGRAM}" OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} could not read ${PROGRAM}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "${PROGRAM} imports no DLL at all: not a Windows program?")
endif()
set(foreign "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" dll)
  # The API sets of the CRT (api-ms-win-crt-*) are part of Windows 10 too.
  if(NOT dll IN_LIST system_dlls AND NOT dll MATCHES "^api-ms-win-")
    list(APPEND foreign "${dll}")
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "${PROGRAM} imports DLLs that are not Windows' own: ${foreign}")
endif()
message(STATUS "${PROGRAM}: imports only Windows' own DLLs")
