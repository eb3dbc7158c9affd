# Batched ("unity") compilation of a target's sources: the templates the files
# share (Asio, the JSON and format libraries, the standard headers) are parsed
# and instantiated once a batch rather than once a file.
#
# A file that reaches Xlib, GTK, GStreamer/GLib or the Windows headers, even
# through our own headers, is compiled on its own: their macros (None, Status,
# TRUE, min, max, ERROR, ...) would leak into the files batched after it. So
# is a file with compile options of its own (the instruction-set kernels).

# The headers are those of the platform being built: the other platform's
# stand behind #ifdef and are never reached.
if(WIN32)
  set(ZELK_MACRO_HEADERS
    "#include <(windows\\.h|winsock2?\\.h|ws2tcpip\\.h|d3d11\\.h|dxgi|objbase\\.h|shlobj\\.h|shellapi\\.h|commctrl\\.h|wincrypt\\.h|wintrust\\.h|mmdeviceapi\\.h|audioclient\\.h|initguid\\.h|boost/asio/windows/|gst/|glib)")
else()
  set(ZELK_MACRO_HEADERS "#include <(X11/|gtk/|gdk/|gst/|glib)")
endif()

# Sets ${out} to TRUE when `file` includes a macro header directly or through
# one of the project's headers found under `roots`. Results are kept per file
# for the rest of the configure run.
function(zelk_reaches_macro_headers out file roots)
  get_property(known GLOBAL PROPERTY "zelk_macro_scan:${file}" SET)
  if(known)
    get_property(result GLOBAL PROPERTY "zelk_macro_scan:${file}")
    set(${out} ${result} PARENT_SCOPE)
    return()
  endif()
  # Marked first, so that an include cycle ends here.
  set_property(GLOBAL PROPERTY "zelk_macro_scan:${file}" FALSE)
  set(result FALSE)
  file(STRINGS "${file}" direct REGEX "${ZELK_MACRO_HEADERS}")
  if(direct)
    set(result TRUE)
  else()
    file(STRINGS "${file}" local_includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
    get_filename_component(here "${file}" DIRECTORY)
    foreach(line ${local_includes})
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" name "${line}")
      foreach(root "${here}" ${roots})
        if(EXISTS "${root}/${name}")
          zelk_reaches_macro_headers(nested "${root}/${name}" "${roots}")
          if(nested)
            set(result TRUE)
          endif()
          break()
        endif()
      endforeach()
      if(result)
        break()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY "zelk_macro_scan:${file}" ${result})
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Sets ${out} to the absolute paths of `target`'s C++ sources.
function(zelk_cpp_sources out target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(found)
  foreach(source ${sources})
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${source_dir}/${source}")
    endif()
    if(source MATCHES "\\.cpp$")
      list(APPEND found "${source}")
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Compiles `target`'s sources in batches of `batch_size`, the files that reach
# a macro header or carry options of their own kept apart. `roots` are the
# folders the project's own headers are included from.
function(zelk_unity_batches target batch_size roots)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch_size})
  # In a batch every file is an included one, and g++ 12 then flags each
  # coroutine frame that holds a value of a type from the file's anonymous
  # namespace; the frame never leaves that file, so nothing is shared across
  # translation units.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  zelk_cpp_sources(sources ${target})
  foreach(source ${sources})
    get_source_file_property(own_options "${source}" COMPILE_OPTIONS)
    zelk_reaches_macro_headers(macros "${source}" "${roots}")
    if(macros OR own_options)
      set_source_files_properties("${source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
