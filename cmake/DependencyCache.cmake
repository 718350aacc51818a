# The folder, outside the source tree, where fetched dependency headers are unpacked:
# $XDG_CACHE_HOME/tessaradb, else ~/.cache/tessaradb.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(TESSARADB_DEPENDENCY_CACHE "$ENV{XDG_CACHE_HOME}/tessaradb")
else()
  set(TESSARADB_DEPENDENCY_CACHE "$ENV{HOME}/.cache/tessaradb")
endif()
