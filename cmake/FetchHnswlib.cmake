# hnswlib is header-only. The headers of one pinned release come from the `hnswlib` source
# distribution on PyPI and are unpacked into the same cache as USearch's, outside the source
# tree; nothing of them is committed. Only the graph library comparison benchmark uses them, so
# this file is included only when TESSARADB_GRAPH_COMPARE is on. TESSARADB_HNSWLIB_DIR may
# point at an already unpacked copy.
set(TESSARADB_HNSWLIB_VERSION "0.8.0")
include(DependencyCache)
set(TESSARADB_HNSWLIB_DIR "${TESSARADB_DEPENDENCY_CACHE}/hnswlib-${TESSARADB_HNSWLIB_VERSION}"
    CACHE PATH "Unpacked hnswlib headers (include/hnswlib)")

if(NOT EXISTS "${TESSARADB_HNSWLIB_DIR}/include/hnswlib/hnswalg.h")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(_work "${TESSARADB_DEPENDENCY_CACHE}/hnswlib-download-${TESSARADB_HNSWLIB_VERSION}")
  file(REMOVE_RECURSE "${_work}")
  file(MAKE_DIRECTORY "${_work}")
  message(STATUS "Fetching hnswlib==${TESSARADB_HNSWLIB_VERSION} headers from PyPI")
  # Only hnswlib itself is asked for as source: pip still prepares the package's metadata, and
  # with `--no-binary :all:` it would try to build numpy from source for that.
  execute_process(
    COMMAND "${Python3_EXECUTABLE}" -m pip download "hnswlib==${TESSARADB_HNSWLIB_VERSION}"
            --no-deps --no-binary hnswlib --disable-pip-version-check --quiet -d "${_work}"
    RESULT_VARIABLE _pip_result
    OUTPUT_VARIABLE _pip_out
    ERROR_VARIABLE _pip_err)
  set(_sdist "${_work}/hnswlib-${TESSARADB_HNSWLIB_VERSION}.tar.gz")
  if(NOT _pip_result EQUAL 0 OR NOT EXISTS "${_sdist}")
    message(FATAL_ERROR "pip download hnswlib==${TESSARADB_HNSWLIB_VERSION} failed: ${_pip_err}")
  endif()
  file(ARCHIVE_EXTRACT INPUT "${_sdist}" DESTINATION "${_work}")
  set(_unpacked "${_work}/hnswlib-${TESSARADB_HNSWLIB_VERSION}")
  # Assemble in a temporary folder and rename, so an interrupted fetch never looks complete.
  set(_staging "${TESSARADB_HNSWLIB_DIR}.staging")
  file(REMOVE_RECURSE "${_staging}")
  file(MAKE_DIRECTORY "${_staging}/include/hnswlib")
  file(GLOB _headers "${_unpacked}/hnswlib/*.h")
  file(COPY ${_headers} DESTINATION "${_staging}/include/hnswlib")
  file(COPY "${_unpacked}/LICENSE" DESTINATION "${_staging}")
  file(REMOVE_RECURSE "${TESSARADB_HNSWLIB_DIR}")
  file(RENAME "${_staging}" "${TESSARADB_HNSWLIB_DIR}")
  file(REMOVE_RECURSE "${_work}")
endif()

add_library(hnswlib_headers INTERFACE)
target_include_directories(hnswlib_headers SYSTEM INTERFACE "${TESSARADB_HNSWLIB_DIR}/include")
