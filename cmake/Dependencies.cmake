# Every third-party library the project links, found in one place.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux libwebpmux)
pkg_check_modules(LCMS2 REQUIRED IMPORTED_TARGET lcms2)
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3f fftw3)

# ONNX Runtime: the official NuGet package restored by scripts/fetch-onnxruntime.
set(CORVEL_ORT_ROOT "${CMAKE_SOURCE_DIR}/.deps/nuget/microsoft.ml.onnxruntime/1.31.1"
    CACHE PATH "Restored Microsoft.ML.OnnxRuntime package")
set(_ort_lib "${CORVEL_ORT_ROOT}/runtimes/linux-x64/native/libonnxruntime.so")
if(NOT EXISTS "${_ort_lib}")
  message(FATAL_ERROR "ONNX Runtime not found at ${CORVEL_ORT_ROOT}: run scripts/install")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${_ort_lib}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${CORVEL_ORT_ROOT}/build/native/include")
# Executables find the library through their RPATH.
set(CMAKE_BUILD_RPATH "${CORVEL_ORT_ROOT}/runtimes/linux-x64/native")

# Tools the engine runs as child processes and the test fixtures use.
find_program(CORVEL_FFMPEG ffmpeg PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(CORVEL_FFPROBE ffprobe PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(CORVEL_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

if(CORVEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
  # Debian builds cpp-httplib as a library: its header must see the same feature macros it was built with.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(CORVEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
