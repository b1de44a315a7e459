# The third-party libraries of the Windows build, under the same target names the Linux build gets
# from find_package, so that the rest of the tree links them alike. The static libraries come from
# the prefixes scripts/windows-deps cross-builds (ORVIK_WINDOWS_PREFIXES, each searched through
# CMAKE_FIND_ROOT_PATH); Boost, nlohmann-json and fmt are header-only from Debian's own headers, seen
# through the folder of links ORVIK_WINDOWS_HEADERS so that /usr/include never shadows mingw's headers.

if(NOT ORVIK_WINDOWS_PREFIXES OR NOT ORVIK_WINDOWS_HEADERS)
  message(FATAL_ERROR "The Windows build needs the prefixes of scripts/windows-deps: configure with "
                      "`cmake -C <file written by scripts/windows-deps>` (scripts/build --windows does)")
endif()
set(CMAKE_PREFIX_PATH ${ORVIK_WINDOWS_PREFIXES})

# Imports one static library found in the prefixes as NAME, with its headers and what it needs.
function(orvik_windows_library name library header)
  cmake_parse_arguments(arg "" "" "DEFINES;LINK" ${ARGN})
  string(MAKE_C_IDENTIFIER "${name}" var)
  find_library(ORVIK_WIN_${var}_LIBRARY NAMES ${library} NO_CACHE REQUIRED)
  find_path(ORVIK_WIN_${var}_INCLUDE NAMES ${header} NO_CACHE REQUIRED)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    IMPORTED_LOCATION "${ORVIK_WIN_${var}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${ORVIK_WIN_${var}_INCLUDE}"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${arg_LINK}")
endfunction()

# Static archives are looked for by their own names: libfoo.a, never an import library of a DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_FIND_LIBRARY_PREFIXES lib)

orvik_windows_library(ZLIB::ZLIB z zlib.h)
orvik_windows_library(PNG::PNG png16 png.h LINK ZLIB::ZLIB)
orvik_windows_library(OpenSSL::Crypto crypto openssl/evp.h
  LINK ws2_32 gdi32 crypt32 bcrypt advapi32 user32)
orvik_windows_library(OpenSSL::SSL ssl openssl/ssl.h LINK OpenSSL::Crypto)
orvik_windows_library(SQLite::SQLite3 sqlite3 sqlite3.h)
# Schannel: the system's TLS and its trust store.
orvik_windows_library(PkgConfig::CURL curl curl/curl.h DEFINES CURL_STATICLIB
  LINK ZLIB::ZLIB ws2_32 crypt32 secur32 bcrypt advapi32 iphlpapi normaliz wldap32)
# ICU's static libraries on Windows: sicudt (the data), sicuuc, sicuin.
orvik_windows_library(ICU::data sicudt unicode/utypes.h)
orvik_windows_library(ICU::uc sicuuc unicode/uchar.h DEFINES U_STATIC_IMPLEMENTATION
  LINK ICU::data advapi32)
orvik_windows_library(ICU::i18n sicuin unicode/regex.h DEFINES U_STATIC_IMPLEMENTATION
  LINK ICU::uc)

add_library(orvik_windows_host_headers INTERFACE)
target_include_directories(orvik_windows_host_headers SYSTEM INTERFACE "${ORVIK_WINDOWS_HEADERS}")

add_library(nlohmann_json::nlohmann_json ALIAS orvik_windows_host_headers)
add_library(orvik_windows_fmt INTERFACE)
target_link_libraries(orvik_windows_fmt INTERFACE orvik_windows_host_headers)
target_compile_definitions(orvik_windows_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS orvik_windows_fmt)

# Asio and Beast on Winsock; Boost.URL's sources compiled once, in one translation unit of the build.
add_library(orvik_windows_boost_headers INTERFACE)
target_link_libraries(orvik_windows_boost_headers INTERFACE orvik_windows_host_headers ws2_32 mswsock)
add_library(Boost::headers ALIAS orvik_windows_boost_headers)
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/windows/boost_url_sources.cpp"
  CONTENT "// Boost.URL's compiled part, built from Debian's headers for the Windows build.\n#include <boost/url/src.hpp>\n")
add_library(orvik_windows_boost_url STATIC "${CMAKE_BINARY_DIR}/windows/boost_url_sources.cpp")
target_link_libraries(orvik_windows_boost_url PUBLIC orvik_windows_boost_headers)
add_library(Boost::url ALIAS orvik_windows_boost_url)

if(ORVIK_BUILD_TESTS)
  orvik_windows_library(GTest::gtest gtest gtest/gtest.h)
  orvik_windows_library(GTest::gtest_main gtest_main gtest/gtest.h LINK GTest::gtest)
  orvik_windows_library(GTest::gmock gmock gmock/gmock.h LINK GTest::gtest)
endif()

# What the Windows implementation of the platform seam calls: sockets, the certificate store and
# DPAPI, the registry, network adapters, serial ports, the print spooler, COM.
set(ORVIK_WINDOWS_SYSTEM_LIBRARIES
  ws2_32 mswsock crypt32 bcrypt secur32 advapi32 iphlpapi setupapi winspool gdi32 ole32 oleaut32
  shell32 user32)
