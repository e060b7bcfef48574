# Install rules beyond those of the kernel and the filter (which install themselves): the host
# library and its headers, the jb2 command, the CMake package (find_package(jb2)) and the
# pkg-config file jb2.pc. Every rule is guarded by its target, so a build without the host side
# (the 32-bit build) installs the filter, the kernel and their headers only.
include(CMakePackageConfigHelpers)

set(JB2_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/jb2" CACHE STRING
    "Where the CMake package files are installed, relative to the prefix")
set(JB2_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig" CACHE STRING
    "Where jb2.pc is installed, relative to the prefix")

# An exported target may carry no path into the source or build tree: wrap the include
# directories given as plain paths in BUILD_INTERFACE and add the installed ones.
function(jb2_export_include_dirs target)
    get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
    if(NOT dirs)
        set(dirs "")
    endif()
    set(wrapped "")
    foreach(dir IN LISTS dirs)
        if(dir MATCHES "^\\$<")
            list(APPEND wrapped "${dir}")
        else()
            list(APPEND wrapped "$<BUILD_INTERFACE:${dir}>")
        endif()
    endforeach()
    list(APPEND wrapped ${ARGN})
    list(REMOVE_DUPLICATES wrapped)
    set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${wrapped}")
endfunction()

# What the static host library needs from its consumers' link, for the package files.
set(JB2_NEEDS_PNG OFF)
set(JB2_NEEDS_THREADS OFF)
if(TARGET jb2host)
    get_target_property(_jb2host_libs jb2host LINK_LIBRARIES)
    get_target_property(_jb2host_iface jb2host INTERFACE_LINK_LIBRARIES)
    string(JOIN ";" _jb2host_all ${_jb2host_libs} ${_jb2host_iface})
    if(_jb2host_all MATCHES "PNG::PNG|png")
        set(JB2_NEEDS_PNG ON)
    endif()
    if(_jb2host_all MATCHES "Threads::Threads|pthread")
        set(JB2_NEEDS_THREADS ON)
    endif()
    # Headers include "jb2host/x.h" and the filter's "jb2filter.h" and "host/x.h".
    jb2_export_include_dirs(jb2host
        "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>"
        "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/jb2>")
    install(TARGETS jb2host EXPORT jb2Targets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
    # The host library's page decoder is the codec's: its static library goes beside it.
    install(TARGETS jb2codec EXPORT jb2Targets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
    # The codec's AT pixel rule, which jb2host/jbig2/jbig2.h shares.
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/codec/generic/at_pixels.h
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/jb2/generic)
    install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/hostlib/include/jb2host
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
endif()

if(TARGET jb2)
    # jb2 finds libhostkernel.so (and the filter, by its own search) in ../lib.
    install(TARGETS jb2 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    jb2_install_runpath(jb2 DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(TARGET hostkernel AND TARGET jb2filter)
    install(EXPORT jb2Targets NAMESPACE jb2:: FILE jb2Targets.cmake
            DESTINATION ${JB2_INSTALL_CMAKEDIR})
    set(JB2_FILTER_FILE "${CMAKE_SHARED_LIBRARY_PREFIX}jb2filter${CMAKE_SHARED_LIBRARY_SUFFIX}")
    set(JB2_HAS_HOST OFF)
    if(TARGET jb2host)
        set(JB2_HAS_HOST ON)
    endif()
    configure_package_config_file(
        ${CMAKE_CURRENT_LIST_DIR}/jb2Config.cmake.in
        ${CMAKE_CURRENT_BINARY_DIR}/jb2Config.cmake
        INSTALL_DESTINATION ${JB2_INSTALL_CMAKEDIR}
        PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
    write_basic_package_version_file(
        ${CMAKE_CURRENT_BINARY_DIR}/jb2ConfigVersion.cmake
        VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/jb2Config.cmake
                  ${CMAKE_CURRENT_BINARY_DIR}/jb2ConfigVersion.cmake
            DESTINATION ${JB2_INSTALL_CMAKEDIR})

    # jb2.pc locates the prefix from its own place, so that the installed tree may move and
    # `cmake --install --prefix` works with any prefix.
    if(IS_ABSOLUTE "${JB2_INSTALL_PKGCONFIGDIR}")
        set(JB2_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    else()
        file(RELATIVE_PATH _jb2_up "/p/${JB2_INSTALL_PKGCONFIGDIR}" "/p")
        string(REGEX REPLACE "/$" "" _jb2_up "${_jb2_up}")
        set(JB2_PC_PREFIX "\${pcfiledir}/${_jb2_up}")
    endif()
    foreach(_dir LIBDIR INCLUDEDIR)
        if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
            set(JB2_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
        else()
            set(JB2_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
        endif()
    endforeach()
    set(JB2_PC_REQUIRES_LINE "")
    set(JB2_PC_LIBS "-L\${libdir} -lhostkernel")
    if(JB2_HAS_HOST)
        set(JB2_PC_LIBS "-L\${libdir} -ljb2host -ljb2codec -lhostkernel")
        if(JB2_NEEDS_PNG)
            set(JB2_PC_REQUIRES_LINE "Requires: libpng")
        endif()
        # The host library is static: what it links goes on every consumer's link line.
        if(CMAKE_DL_LIBS)
            string(APPEND JB2_PC_LIBS " -l${CMAKE_DL_LIBS}")
        endif()
        if(JB2_NEEDS_THREADS)
            string(APPEND JB2_PC_LIBS " -pthread")
        endif()
    endif()
    string(STRIP "${JB2_PC_LIBS}" JB2_PC_LIBS)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/jb2.pc.in ${CMAKE_CURRENT_BINARY_DIR}/jb2.pc @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/jb2.pc DESTINATION ${JB2_INSTALL_PKGCONFIGDIR})
endif()
