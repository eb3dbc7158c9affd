# The Windows build's libraries, included by the top-level CMakeLists.txt when
# cross-compiling with cmake/mingw-w64.cmake.
#
# Boost, nlohmann-json and fmt are used header-only, straight from the build
# machine's /usr/include, through a folder that holds links to those three
# trees alone: the MinGW compiler then never sees a glibc header.
set(ZELK_HOST_INCLUDE "/usr/include" CACHE PATH "Where the header-only libraries are installed")
set(zelk_header_dir "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${zelk_header_dir}")
foreach(tree boost nlohmann fmt)
  if(NOT EXISTS "${ZELK_HOST_INCLUDE}/${tree}")
    message(FATAL_ERROR "header-only library missing: ${ZELK_HOST_INCLUDE}/${tree}")
  endif()
  file(CREATE_LINK "${ZELK_HOST_INCLUDE}/${tree}" "${zelk_header_dir}/${tree}" SYMBOLIC)
endforeach()
file(STRINGS "${ZELK_HOST_INCLUDE}/boost/version.hpp" zelk_boost_version REGEX "define BOOST_LIB_VERSION")
if(NOT zelk_boost_version MATCHES "\"1_81\"")
  message(FATAL_ERROR "Boost 1.81 headers expected in ${ZELK_HOST_INCLUDE}: ${zelk_boost_version}")
endif()

add_library(zelk_host_headers INTERFACE)
target_include_directories(zelk_host_headers SYSTEM INTERFACE "${zelk_header_dir}")
target_compile_definitions(zelk_host_headers INTERFACE FMT_HEADER_ONLY)
target_link_libraries(zelk_host_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS zelk_host_headers)
add_library(fmt::fmt ALIAS zelk_host_headers)
add_library(nlohmann_json::nlohmann_json ALIAS zelk_host_headers)

# The libraries that Debian packages for Linux only (libsodium, libcurl,
# OpenSSL, libvpx, Opus and GStreamer's WebRTC stack) come from one prefix of
# static x86_64-w64-mingw32 libraries, found by scripts/windows-libs.sh
# (a prebuilt one checked against its manifest, or the one that
# scripts/build-windows-libs.sh built), or given as ZELK_WINDOWS_LIBS.
set(ZELK_WINDOWS_LIBS "" CACHE PATH "Prefix of the static Windows libraries (scripts/windows-libs.sh)")
if(NOT ZELK_WINDOWS_LIBS)
  execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/windows-libs.sh"
    OUTPUT_VARIABLE zelk_found_libs OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE zelk_libs_status)
  if(NOT zelk_libs_status EQUAL 0 OR NOT zelk_found_libs)
    message(FATAL_ERROR "the Windows build needs its libraries: run `make windows-libs` (scripts/build-windows-libs.sh)")
  endif()
  set(ZELK_WINDOWS_LIBS "${zelk_found_libs}" CACHE PATH "Prefix of the static Windows libraries (scripts/windows-libs.sh)" FORCE)
endif()
if(NOT EXISTS "${ZELK_WINDOWS_LIBS}/lib/pkgconfig/libsodium.pc")
  message(FATAL_ERROR "not a prefix of the Windows libraries: ${ZELK_WINDOWS_LIBS}")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH "${ZELK_WINDOWS_LIBS}")
# Only the prefix and MinGW's own zlib, never the build machine's .pc files;
# static, so every library brings the system libraries it needs.
set(ENV{PKG_CONFIG_LIBDIR}
  "${ZELK_WINDOWS_LIBS}/lib/pkgconfig:${ZELK_WINDOWS_LIBS}/lib/gstreamer-1.0/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
set(PKG_CONFIG_ARGN --static)
# Static archives only: MinGW's zlib also ships an import library of its DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET GLOBAL libssl libcrypto)
add_library(OpenSSL::SSL ALIAS PkgConfig::OPENSSL)
add_library(OpenSSL::Crypto ALIAS PkgConfig::OPENSSL)
# GStreamer and its plugins are static: GST_STATIC_COMPILATION, which its .pc
# file leaves out, and the plugins the transport uses are registered by the
# program itself (transport/static_plugins_win32.cpp).
pkg_check_modules(GST REQUIRED IMPORTED_TARGET GLOBAL
  gstreamer-1.0 gstreamer-webrtc-1.0 gstreamer-sdp-1.0 gstreamer-app-1.0 gstreamer-rtp-1.0
  gstcoreelements gstapp gstrtp gstrtpmanager gstnice gstwebrtc gstdtls gstsrtp gstsctp)
target_compile_definitions(PkgConfig::GST INTERFACE GST_STATIC_COMPILATION)
pkg_check_modules(VPX REQUIRED IMPORTED_TARGET GLOBAL vpx)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET GLOBAL opus)

# The test files of the Windows test binary: the Win32 seams, the pure logic,
# and for the parts built on the libraries above one round trip each (OPAQUE,
# the broker client over ws and wss, the crash upload, two peer connections)
# rather than their whole suites, which the Linux build runs.
set(ZELK_WINDOWS_TESTS
  "(_win32_test\\.cpp|/json/[a-z_]+_test\\.cpp|/runtime/[a-z_]+_test\\.cpp|/pipe/(event|request|request_line)_test\\.cpp|/records/grants_test\\.cpp|/logging/(filter|line)_test\\.cpp|/base/(secret|digest|blake3)_test\\.cpp|/system/utf_test\\.cpp|/capture/(dirty|pointer|dxgi|gdi|loop)_test\\.cpp|/media/frame_test\\.cpp|/files/(messages|fs_win|path|xfer)_test\\.cpp|/host/quality_test\\.cpp|/opaque/opaque_test\\.cpp|/signal/ws_test\\.cpp|/app/crash_upload_test\\.cpp|/transport/peer_test\\.cpp|/support/test_broker_test\\.cpp|/host/(vp9|encoder)_test\\.cpp|/audio/opus_test\\.cpp|/input/(event|injector|thread|ghost|owner)_test\\.cpp)$")

# Under CI's warnings-as-errors: g++ 12's flow-based warnings misfire in the
# optimised build inside libstdc++'s own std::variant and std::string code (a
# variant's move, a literal prepended to a string), so those stay warnings
# there; every other warning fails the build.
if(CMAKE_COMPILE_WARNING_AS_ERROR)
  add_compile_options(-Wno-error=maybe-uninitialized -Wno-error=restrict
    -Wno-error=stringop-overflow -Wno-error=array-bounds)
endif()
