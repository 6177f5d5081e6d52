# Installs the runtime as the CMake package HelloRuntime: libraries, headers, config, tools.
# Every path in the installed files is relative to the prefix, so an installed tree can be moved.
include(CMakePackageConfigHelpers)
set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/HelloRuntime)

install(TARGETS rtl rtl_start rtl_mem EXPORT HelloRuntimeTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The runtime's folder holds the runtime alone, so each of its headers is a public one; the
# architecture's headers lie beside the others, as the build includes them.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/runtime/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rtl
        FILES_MATCHING PATTERN "*.h" PATTERN arch EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/runtime/arch/${RTL_ARCH}/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rtl FILES_MATCHING PATTERN "*.h")
install(EXPORT HelloRuntimeTargets NAMESPACE HelloRuntime:: DESTINATION ${package_dir})

# The config names the toolchain file of the compiler that built the libraries.
set(RTL_PACKAGE_TOOLCHAIN mingw-i686-gcc.cmake)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(RTL_PACKAGE_TOOLCHAIN mingw-i686-clang.cmake)
endif()
configure_file(cmake/HelloRuntimeConfig.cmake.in HelloRuntimeConfig.cmake @ONLY)
write_basic_package_version_file(HelloRuntimeConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/HelloRuntimeConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/HelloRuntimeConfigVersion.cmake
              cmake/RuntimeProgram.cmake cmake/mingw-i686-gcc.cmake cmake/mingw-i686-clang.cmake
        DESTINATION ${package_dir})
install(FILES cmake/merge-rdata.ld DESTINATION ${package_dir})
install(PROGRAMS cmake/keep-debug-link.sh cmake/frame_check.py DESTINATION ${package_dir})
install(PROGRAMS scripts/map-report DESTINATION ${CMAKE_INSTALL_BINDIR})
