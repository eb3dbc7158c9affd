# Where the Windows build's libraries are kept, outside the clone; sourced by
# windows-libs.sh and build-windows-libs.sh.
if [ -n "${ZELK_WINDOWS_LIBS_CACHE:-}" ]; then
  windows_libs_cache="$ZELK_WINDOWS_LIBS_CACHE"
elif [ "$(id -u)" -eq 0 ]; then
  windows_libs_cache=/var/cache/zelk-remote/windows-libs
else
  windows_libs_cache="${XDG_CACHE_HOME:-$HOME/.cache}/zelk-remote/windows-libs"
fi
# The prefix built from source, beside the unpacked prebuilt ones.
windows_libs_built="$windows_libs_cache/built"
