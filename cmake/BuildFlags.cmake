# Compiler flags of the kinds of build: warnings, the sanitizer builds and the fuzz build, and how much
# optimisation and debug information each carries.

add_compile_options(-Wall -Wextra)
if(CORVEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(CORVEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(CORVEL_FUZZ)
  # Coverage for libFuzzer in every library the targets read through; the targets link the fuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The sanitizer and fuzz builds are there to run the checks, not to be timed or stepped through: in the
# default build type they optimise lightly and keep line tables only. That is all a report's stack needs
# (function, file and line), and it halves their compile time against -O2 -g. Pick another build type
# (Debug) or set CORVEL_CHECK_FLAGS to other flags to debug such a build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(_corvel_check_flags "-O1 -gline-tables-only")
else()
  set(_corvel_check_flags "-Og -g1")
endif()
set(CORVEL_CHECK_FLAGS "${_corvel_check_flags}" CACHE STRING
    "Optimisation and debug flags of the sanitizer and fuzz builds in the RelWithDebInfo build type")
if((CORVEL_SANITIZE OR CORVEL_FUZZ) AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  # Given after the build type's -O2 -g, so these win.
  separate_arguments(_corvel_check_list UNIX_COMMAND "${CORVEL_CHECK_FLAGS}")
  add_compile_options(${_corvel_check_list})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Light optimisation gives GCC's may-be-uninitialized analysis false alarms (one inside the standard
    # library's stop_source); the -O2 build keeps that warning.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

# Debug information of the other builds: empty keeps the build type's own (-g); -g1 keeps line tables
# only, for builds nobody steps through (the CI run's main build), at about three quarters of the
# compile time.
set(CORVEL_DEBUG_INFO "" CACHE STRING "Debug information flag of the optimised builds (empty: the build type's own)")
if(CORVEL_DEBUG_INFO AND NOT (CORVEL_SANITIZE OR CORVEL_FUZZ))
  add_compile_options(${CORVEL_DEBUG_INFO})
endif()
