# Run paths with no empty entry. When a target's run path in the build tree differs from the
# installed one, CMake pads the build tree's with trailing ':' separators, to make room for
# rewriting it at install time; the dynamic linker reads the empty entries this leaves as the
# current directory, so a build-tree jb2 run from a directory holding a libpng16.so.16 or a
# libc.so.6 would load it. Instead the build tree gets exactly its own directories (built in, so
# nothing is padded), and the install rewrites them in the installed copy, in the room the build
# tree's entries take.
#
#   jb2_runpath(TARGET BUILD dir... INSTALL entry...)   where the target is defined
#   jb2_install_runpath(TARGET DESTINATION dir)         after its install(TARGETS)

# The directory a shared library of the build is written to.
function(jb2_library_dir var target)
  get_target_property(dir ${target} LIBRARY_OUTPUT_DIRECTORY)
  if(NOT dir)
    get_target_property(dir ${target} BINARY_DIR)
  endif()
  set(${var} "${dir}" PARENT_SCOPE)
endfunction()

function(jb2_runpath target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "BUILD;INSTALL")
  list(REMOVE_DUPLICATES arg_BUILD)
  list(REMOVE_DUPLICATES arg_INSTALL)
  list(JOIN arg_BUILD ":" build)
  list(JOIN arg_INSTALL ":" installed)
  # The installed run path is written over the build tree's, so the build tree's must be as
  # long: where it is shorter, its first directory is named once more with trailing slashes,
  # which the dynamic linker drops (and then searches that directory once).
  set(padded "${build}")
  string(LENGTH "${installed}" installed_length)
  string(LENGTH "${padded}" padded_length)
  if(padded_length LESS installed_length)
    list(GET arg_BUILD 0 first)
    string(APPEND padded ":${first}/")
    string(LENGTH "${padded}" padded_length)
    while(padded_length LESS installed_length)
      string(APPEND padded "/")
      string(LENGTH "${padded}" padded_length)
    endwhile()
  endif()
  string(REPLACE ":" ";" padded_list "${padded}")
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${padded_list}"
    JB2_BUILD_RUNPATH "${padded}"
    JB2_INSTALLED_RUNPATH "${installed}")
endfunction()

function(jb2_install_runpath target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION" "")
  get_target_property(build ${target} JB2_BUILD_RUNPATH)
  get_target_property(installed ${target} JB2_INSTALLED_RUNPATH)
  if(IS_ABSOLUTE "${arg_DESTINATION}")
    set(dir "\$ENV{DESTDIR}${arg_DESTINATION}")
  else()
    set(dir "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${arg_DESTINATION}")
  endif()
  string(REPLACE "$" "\\$" installed_escaped "${installed}")
  install(CODE "file(RPATH_CHANGE FILE \"${dir}/$<TARGET_FILE_NAME:${target}>\"
    OLD_RPATH \"${build}\" NEW_RPATH \"${installed_escaped}\")")
endfunction()
