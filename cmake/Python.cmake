# Whether to build the Python package jb2 (python/): on by default when the host side is built
# and pybind11, Python 3's headers and NumPy are found. It is built for Debian's interpreter,
# /usr/bin/python3, unless Python3_EXECUTABLE names another. Sanitized builds leave it out by
# default: an instrumented extension cannot be loaded into an uninstrumented interpreter.
if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The interpreter the jb2 module is built for")
endif()
set(JB2_PYTHON_FOUND OFF)
if(JB2_BUILD_HOST AND NOT JB2_SANITIZE)
  find_package(Python3 QUIET COMPONENTS Interpreter Development.Module NumPy)
  find_package(pybind11 CONFIG QUIET)
  if(Python3_FOUND AND pybind11_FOUND)
    set(JB2_PYTHON_FOUND ON)
  endif()
endif()
option(JB2_BUILD_PYTHON "Build the Python package jb2 (needs pybind11, Python 3 headers, NumPy)"
       ${JB2_PYTHON_FOUND})
if(JB2_BUILD_PYTHON AND NOT JB2_BUILD_HOST)
  message(FATAL_ERROR "JB2_BUILD_PYTHON needs the host library: set JB2_BUILD_HOST=ON")
endif()
