# Installs the runtime as the CMake package HelloRuntime: libraries, headers, config, tools.
# Every path in the installed files is relative to the prefix, so an installed tree can be moved.
include(CMakePackageConfigHelpers)
set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/HelloRuntime)

install(TARGETS rtl rtl_start rtl_mem rtl_heap rtl_string EXPORT HelloRuntimeTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The runtime's folder holds the runtime alone, so each of its headers is a public one; the
# architecture's headers lie beside the others, as the build includes them.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/runtime/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rtl
        FILES_MATCHING PATTERN "*.h" PATTERN arch EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/runtime/arch/${RTL_ARCH}/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rtl FILES_MATCHING PATTERN "*.h")
install(EXPORT HelloRuntimeTargets NAMESPACE HelloRuntime:: DESTINATION ${package_dir})

# The package holds the runtime of one architecture and compiler. Its config records both and names
# the toolchain file of that pair, the one toolchain file installed: a program built with any other
# could not link these libraries, or would not keep their error places.
set(toolchain_arch i686)
if(RTL_ARCH STREQUAL "x86_64")
  set(toolchain_arch x86_64)
endif()
set(toolchain_compiler gcc)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(toolchain_compiler clang)
endif()
set(RTL_PACKAGE_TOOLCHAIN mingw-${toolchain_arch}-${toolchain_compiler}.cmake)
configure_file(cmake/HelloRuntimeConfig.cmake.in HelloRuntimeConfig.cmake @ONLY)
# The version file leaves the pointer size to the config, which refuses another with the toolchain
# file to use (the version file's own check would pass the package over without saying why).
write_basic_package_version_file(HelloRuntimeConfigVersion.cmake COMPATIBILITY SameMajorVersion
                                 ARCH_INDEPENDENT)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/HelloRuntimeConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/HelloRuntimeConfigVersion.cmake
              cmake/RuntimeProgram.cmake cmake/${RTL_PACKAGE_TOOLCHAIN}
        DESTINATION ${package_dir})
install(FILES cmake/merge-rdata.ld DESTINATION ${package_dir})
# The toolchain files of a compiler share their body, which lies beside them.
install(FILES cmake/${toolchain_compiler}-mingw.cmake DESTINATION ${package_dir})
install(PROGRAMS cmake/keep-debug-link.sh cmake/frame_check.py cmake/unwind_check.py
        DESTINATION ${package_dir})
install(PROGRAMS scripts/map-report DESTINATION ${CMAKE_INSTALL_BINDIR})
