# Finds the ONNX Runtime that scripts/setup unpacks (scripts/setup.d/onnxruntime.sh) and gives
#   onnxruntime::onnxruntime   imported shared library with its headers
#
# OnnxRuntime_ROOT overrides where to look; by default the unpacked package under TOVANA_DEPS_DIR.
# Only that folder is searched: a system copy of another version would not match the headers.

set(_ort_version 0.4.9)
if(NOT OnnxRuntime_ROOT)
  set(OnnxRuntime_ROOT "${TOVANA_DEPS_DIR}/onnxruntime-${_ort_version}")
endif()
# Look again when the folder changed since the last configure.
if(NOT "${OnnxRuntime_ROOT}" STREQUAL "${_OnnxRuntime_SEARCHED_ROOT}")
  unset(OnnxRuntime_INCLUDE_DIR CACHE)
  unset(OnnxRuntime_LIBRARY CACHE)
  set(_OnnxRuntime_SEARCHED_ROOT "${OnnxRuntime_ROOT}" CACHE INTERNAL "")
endif()

# The package ships its headers only inside the iOS framework; they are the same on every platform.
find_path(OnnxRuntime_INCLUDE_DIR onnxruntime_cxx_api.h
  PATHS "${OnnxRuntime_ROOT}/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"
  NO_DEFAULT_PATH)
find_library(OnnxRuntime_LIBRARY onnxruntime
  PATHS "${OnnxRuntime_ROOT}/Plugins/Linux/x64"
  NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OnnxRuntime
  REQUIRED_VARS OnnxRuntime_LIBRARY OnnxRuntime_INCLUDE_DIR
  REASON_FAILURE_MESSAGE "not under ${OnnxRuntime_ROOT} (scripts/setup unpacks it there)")

if(OnnxRuntime_FOUND AND NOT TARGET onnxruntime::onnxruntime)
  add_library(onnxruntime::onnxruntime SHARED IMPORTED)
  # The library's soname is libonnxruntime.so.1; the setup creates that name beside it, and the
  # folder lands in the build RPATH of everything that links the target.
  set_target_properties(onnxruntime::onnxruntime PROPERTIES
    IMPORTED_LOCATION "${OnnxRuntime_LIBRARY}"
    IMPORTED_SONAME libonnxruntime.so.1
    INTERFACE_INCLUDE_DIRECTORIES "${OnnxRuntime_INCLUDE_DIR}")
endif()

mark_as_advanced(OnnxRuntime_INCLUDE_DIR OnnxRuntime_LIBRARY)
unset(_ort_version)
