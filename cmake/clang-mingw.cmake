# Clang-14 for a mingw-w64 target with lld, shared by the toolchain files of both architectures,
# which set `triple` and CMAKE_SYSTEM_PROCESSOR before they include it.
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_SYSROOT /usr/${triple})
set(CMAKE_AR ${triple}-ar)
set(CMAKE_RANLIB ${triple}-ranlib)
set(CMAKE_RC_COMPILER ${triple}-windres)

# clang does not find Debian's mingw g++ (its version folder is "12-posix"): take libstdc++, libgcc
# and the crtbegin.o that registers the unwind tables from the posix variant's folder, which the
# g++ of the same package reports. GoogleTest needs its std::mutex, hence also winpthreads.
execute_process(COMMAND ${triple}-gcc-posix -print-libgcc-file-name
                OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(gcc_dir ${libgcc} DIRECTORY)
set(cxx_include ${gcc_dir}/include/c++)
string(JOIN " " CMAKE_CXX_FLAGS_INIT -stdlib++-isystem ${cxx_include}
       -stdlib++-isystem ${cxx_include}/${triple} -stdlib++-isystem ${cxx_include}/backward)
# lld takes archives in any order, so -lpthread may stand before the objects; a program that needs
# nothing of it (every freestanding one) gets nothing of it.
set(link_flags "-fuse-ld=lld -B${gcc_dir} -L${gcc_dir} -lpthread")
set(CMAKE_EXE_LINKER_FLAGS_INIT ${link_flags})
set(CMAKE_SHARED_LINKER_FLAGS_INIT ${link_flags})
set(CMAKE_MODULE_LINKER_FLAGS_INIT ${link_flags})

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
