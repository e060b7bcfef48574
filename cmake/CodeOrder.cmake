# Lays out the functions that typical runs execute, and the constants they refer to, together
# at the start of a binary's code and constants.
#
# The kernel maps the 64 KB of a file around every page a process touches (fault-around): a
# start and a decode that execute a few hundred functions spread over 2 MB of code hold nearly
# all of it resident. Placed one after the other, they fit in a few such windows.
#
# jb2_order_code(TARGET CODE_LIST RODATA_LIST): the lists hold GNU ld input section
# descriptions, one a line, that scripts/code_order.py writes from runs of typical commands
# (every function and constant is in a section of its own, -ffunction-sections
# -fdata-sections): the code those runs execute, and the constants that code refers to. The
# link of TARGET then uses the linker's own default script for such a link with CODE_LIST
# included at the start of .text and RODATA_LIST at the start of .rodata; nothing else about
# the layout changes but .fini, moved beside .init (the relative relocations stay packed,
# valgrind and the debuggers see one .text). A list older than the code only places less: a
# name that no longer exists matches nothing, and what the list misses stays where it was.
# Sanitizer builds, a linker other than GNU ld (no default script to print) or one that
# refuses the script link as before.
function(jb2_order_code target list rodata_list)
  if(JB2_SANITIZE OR NOT EXISTS "${list}" OR NOT EXISTS "${rodata_list}")
    return()
  endif()
  get_target_property(type ${target} TYPE)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}-code-order)
  file(WRITE ${dir}/probe.cpp "int main() { return 0; }\n")
  if(type STREQUAL "SHARED_LIBRARY")
    separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}")
    list(APPEND flags -shared -fPIC)
  else()
    separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}")
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${flags} probe.cpp -o probe -Wl,--verbose
    WORKING_DIRECTORY ${dir} RESULT_VARIABLE failed OUTPUT_VARIABLE verbose ERROR_QUIET)
  # GNU ld prints the script it links with between two rules of '='.
  set(text_start "    *(.text.unlikely .text.*_unlikely .text.unlikely.*)\n")
  if(failed OR NOT verbose MATCHES "\n=+\n(.*)\n=+\n")
    message(STATUS "${target}: code not ordered (the linker prints no default script)")
    return()
  endif()
  set(script "${CMAKE_MATCH_1}\n")
  string(FIND "${script}" "${text_start}" at)
  if(at EQUAL -1)
    message(STATUS "${target}: code not ordered (no .text statement in the default script)")
    return()
  endif()
  string(REPLACE "${text_start}" "    INCLUDE \"${list}\"\n${text_start}" script "${script}")
  set(rodata "*(.rodata .rodata.* .gnu.linkonce.r.*)")
  string(REPLACE "{ ${rodata} }" "{\n    INCLUDE \"${rodata_list}\"\n    ${rodata}\n  }" script
    "${script}")
  # .fini (run at exit) moves up beside .init, out of the window at the end of the code.
  set(init "  .init           :\n  {\n    KEEP (*(SORT_NONE(.init)))\n  }\n")
  set(fini "  .fini           :\n  {\n    KEEP (*(SORT_NONE(.fini)))\n  }\n")
  string(FIND "${script}" "${init}" init_at)
  string(FIND "${script}" "${fini}" fini_at)
  if(NOT init_at EQUAL -1 AND NOT fini_at EQUAL -1)
    string(REPLACE "${fini}" "" script "${script}")
    string(REPLACE "${init}" "${init}${fini}" script "${script}")
  endif()
  file(WRITE ${dir}/${target}.ld "${script}")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${flags} probe.cpp -o probe
    -Wl,-T,${dir}/${target}.ld WORKING_DIRECTORY ${dir} RESULT_VARIABLE failed
    OUTPUT_QUIET ERROR_QUIET)
  if(failed)
    message(STATUS "${target}: code not ordered (the linker refuses the script)")
    return()
  endif()
  target_link_options(${target} PRIVATE "-Wl,-T,${dir}/${target}.ld")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${list}" "${rodata_list}"
    "${dir}/${target}.ld")
endfunction()
