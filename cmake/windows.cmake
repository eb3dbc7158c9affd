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

# The parts that need libraries not built for Windows yet (libsodium, libcurl,
# GStreamer, OpenSSL, libvpx, libopus) stay out of the Windows build; the roles
# that need them say so (Opus: audio/opus_win32.cpp; no VP9 encoder thread yet).
set(ZELK_WINDOWS_EXCLUDE
  "/core/src/identity/"
  "/core/src/opaque/"
  "/core/src/http/(client|proxy)\\.cpp$"
  "/core/src/signal/(messages|ws|wss)\\.cpp$"
  "/core/src/transport/"
  "/core/src/trust/(unattended|pins|lockout)\\.cpp$"
  "/app/service/sealed_stores\\.cpp$"
  "/core/src/audio/opus\\.cpp$"
  "/core/src/host/(vp9|encoder)\\.cpp$"
  "/core/src/input/channel\\.cpp$"
)
function(zelk_windows_filter var)
  set(kept ${${var}})
  foreach(pattern ${ZELK_WINDOWS_EXCLUDE})
    list(FILTER kept EXCLUDE REGEX "${pattern}")
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# The test files of the Windows test binary.
set(ZELK_WINDOWS_TESTS
  "(_win32_test\\.cpp|/json/[a-z_]+_test\\.cpp|/runtime/[a-z_]+_test\\.cpp|/pipe/(event|request|request_line)_test\\.cpp|/records/grants_test\\.cpp|/logging/(filter|line)_test\\.cpp|/base/(secret|digest)_test\\.cpp|/system/utf_test\\.cpp|/capture/(dirty|pointer|dxgi|gdi|loop)_test\\.cpp|/media/frame_test\\.cpp|/input/(event|injector|thread|ghost|owner)_test\\.cpp)$")
