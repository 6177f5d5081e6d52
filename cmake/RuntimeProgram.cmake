# Compile flags of the freestanding runtime, and add_runtime_program() for programs built on it.
# The tree's build includes this file, and so does the installed package's config, from its folder.

# The architecture, from the compiler's pointer size: i386 (PE32) or x86_64 (PE32+). The runtime
# keeps what depends on it in src/runtime/arch/RTL_ARCH.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(RTL_ARCH x86_64)
else()
  set(RTL_ARCH i386)
endif()
set(x64 $<BOOL:$<STREQUAL:${RTL_ARCH},x86_64>>)
set(i386 $<NOT:${x64}>)

# Placement of errors, for the runtime's code and program code alike: every instruction that can
# fault runs in its own routine's frame (on i386 with EBP holding it; on x86-64 found by the unwind
# information, which every routine has), and every call keeps a return address of its own, so that a
# report names the faulting instruction or the raising call and every caller. Each option with what
# it keeps (docs/error-placement.md says how it is checked):
set(RTL_PLACEMENT_FLAGS
    # Both: a frame in every routine that uses the stack (clang: in every routine).
    -fno-omit-frame-pointer
    # Both: no call becomes a jump, so that every routine returns into its own caller.
    -fno-optimize-sibling-calls
    # GCC: the frame from the routine's first instruction on (no shrink-wrapping).
    $<$<CXX_COMPILER_ID:GNU>:-fno-shrink-wrap>
    # GCC: the frame set up before and torn down after all else (no scheduling past either).
    $<$<CXX_COMPILER_ID:GNU>:-fno-schedule-insns2>
    # GCC on i386: a frame also in leaves that use no stack: the profiler hook needs one, made a nop.
    # (On x86-64 a leaf without a frame is found by its unwind information.)
    $<$<AND:$<CXX_COMPILER_ID:GNU>,${i386}>:-pg;-mnop-mcount>
    # GCC: identical tails of blocks stay apart (no cross-jumping).
    $<$<CXX_COMPILER_ID:GNU>:-fno-crossjumping>
    # GCC: identical blocks stay apart (no tail merging before RTL).
    $<$<CXX_COMPILER_ID:GNU>:-fno-tree-tail-merge>
    # GCC: identical routines stay two (no identical-code folding).
    $<$<CXX_COMPILER_ID:GNU>:-fno-ipa-icf>
    # clang: the frame from the routine's first instruction on (no shrink-wrapping).
    "$<$<CXX_COMPILER_ID:Clang>:SHELL:-mllvm -enable-shrink-wrap=false>"
    # clang: identical tails of blocks stay apart (no tail merging).
    "$<$<CXX_COMPILER_ID:Clang>:SHELL:-mllvm -enable-tail-merge=false>"
    # clang: calls that end several paths alike stay on their paths (no sinking them into one).
    "$<$<CXX_COMPILER_ID:Clang>:SHELL:-mllvm -simplifycfg-sink-common=false>"
    # clang: calls that start several paths alike stay on their paths (no hoisting them into one).
    "$<$<CXX_COMPILER_ID:Clang>:SHELL:-mllvm -simplifycfg-hoist-common=false>")

# No C or C++ runtime: no exceptions, RTTI or stack protector (RTTI and the guards of static locals
# are C++'s: GCC warns of their options on a C source); placement as above. Unwind tables
# on x86-64 only, where Windows needs them to reach the exception filter (they carry no handler);
# i386 unwinds by frames. Optimised for size (clang's -Os keeps more code than GCC's, its -Oz about
# as much); what every line passes through is forced inline (RTL_HOT). -g gives the programs' debug
# copies their line information; it leaves the code as it is. On i386 the stack is kept at the
# 4-byte alignment that Windows gives a 32-bit thread: the runtime has no data that needs more, and
# realigning every frame costs code.
set(RTL_FREESTANDING_FLAGS
    -ffreestanding -fno-exceptions -fno-stack-protector
    $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti;-fno-threadsafe-statics>
    $<IF:${x64},-fasynchronous-unwind-tables,-fno-asynchronous-unwind-tables;-fno-unwind-tables>
    ${RTL_PLACEMENT_FLAGS}
    $<$<CXX_COMPILER_ID:GNU>:-fno-tree-loop-distribute-patterns>
    $<${i386}:$<IF:$<CXX_COMPILER_ID:GNU>,-mpreferred-stack-boundary=2,-mstack-alignment=4>>
    $<IF:$<CXX_COMPILER_ID:GNU>,-Os,-Oz> -g
    # No compiler version string in every object's read-only data (GCC: about 20 bytes each).
    $<$<CXX_COMPILER_ID:GNU>:-fno-ident>)

# kernel32's import library without its jump stubs. Each member of the toolchain's library holds a
# function's import entries and a stub (jmp through its import address, 8 bytes), which comes into
# the program with the entries; the runtime calls kernel32 through the import addresses alone (the
# headers declare the functions dllimport), so every stub would be dead code. A call that needed a
# stub fails the link: its symbol is gone with it. (GNU objcopy: LLVM's refuses the stub's
# relocation.)
if(RTL_ARCH STREQUAL x86_64)
  set(rtl_triple x86_64-w64-mingw32)
else()
  set(rtl_triple i686-w64-mingw32)
endif()
find_library(RTL_TOOLCHAIN_KERNEL32 kernel32 REQUIRED)
find_program(RTL_GNU_OBJCOPY ${rtl_triple}-objcopy REQUIRED)
set(RTL_KERNEL32 ${CMAKE_BINARY_DIR}/rtl-kernel32/libkernel32.a)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/rtl-kernel32)
execute_process(COMMAND ${RTL_GNU_OBJCOPY} --remove-section=.text ${RTL_TOOLCHAIN_KERNEL32}
                        ${RTL_KERNEL32} COMMAND_ERROR_IS_FATAL ANY)

set(RTL_KEEP_DEBUG_LINK ${CMAKE_CURRENT_LIST_DIR}/keep-debug-link.sh)
set(RTL_MERGE_RDATA ${CMAKE_CURRENT_LIST_DIR}/merge-rdata.ld)

# The debug information names the sources relative to the top of the source tree and holds no
# build folder, so that a debug copy is the same wherever the tree is built. Where one folder's name
# begins with the other's (a build folder lib beside the sources in "lib src"), GCC takes the last
# map that matches and clang the longest: the longer goes last, so that both take it.
set(RTL_DEBUG_PATH_FLAGS
    -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -fdebug-prefix-map=${CMAKE_BINARY_DIR}=.)
string(LENGTH "${CMAKE_SOURCE_DIR}/" rtl_source_length)
string(LENGTH "${CMAKE_BINARY_DIR}" rtl_binary_length)
if(rtl_source_length GREATER rtl_binary_length)
  list(REVERSE RTL_DEBUG_PATH_FLAGS)
endif()

# The resource compilers, for add_runtime_program's RESOURCES.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  find_program(RTL_LLVM_RC NAMES llvm-rc-14 llvm-rc REQUIRED)
  find_program(RTL_LLVM_CVTRES NAMES llvm-cvtres-14 llvm-cvtres REQUIRED)
else()
  find_program(RTL_WINDRES ${rtl_triple}-windres REQUIRED)
endif()

# The object of resource script SCRIPT (relative to the current source folder) for program NAME, in
# VAR; UTF-8 scripts (llvm-rc's /C 65001; windres reads L"..." strings as they are). llvm-rc and
# llvm-cvtres take any argument that begins with a slash as an option (/usr/... as /U, /dev/... as
# /D), so their file names come after --. The script is preprocessed as C for the program's target,
# with RC_INVOKED defined and the toolchain's headers (<windows.h>): windres has the toolchain's GCC
# do it; for llvm-rc the toolchain's clang does it, and llvm-rc reads the result unpreprocessed (by
# itself it would run whatever `clang` lies beside it or on PATH, for an MSVC target without the
# mingw-w64 headers, and with none there skip the preprocessing).
# The files it makes are named by the program, the script's place in its list and the script's name,
# so that two scripts of one name in two folders stay apart.
function(rtl_resource_object name script index var)
  get_filename_component(source ${script} ABSOLUTE)
  get_filename_component(folder ${source} DIRECTORY)
  get_filename_component(stem ${source} NAME_WE)
  set(stem ${index}-${stem})
  set(object ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir-${stem}.res.obj)
  # What the script includes, from the preprocessor's list; the files it names (an RCDATA's file),
  # from its OBJECT_DEPENDS property, as the program's CMakeLists gives them before the call.
  set(depfile ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir-${stem}.res.d)
  get_source_file_property(named ${script} OBJECT_DEPENDS)
  if(NOT named)
    set(named)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(res ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir-${stem}.res)
    set(machine X86)
    if(RTL_ARCH STREQUAL x86_64)
      set(machine X64)
    endif()
    set(preprocessed ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir-${stem}.pp.rc)
    set(sysroot)
    if(CMAKE_SYSROOT)
      set(sysroot --sysroot=${CMAKE_SYSROOT})
    endif()
    add_custom_command(OUTPUT ${object}
      COMMAND ${CMAKE_CXX_COMPILER} --target=${CMAKE_CXX_COMPILER_TARGET} ${sysroot} -E -xc
              -DRC_INVOKED -I ${folder} -MD -MF ${depfile} -MT ${object} -o ${preprocessed}
              ${source}
      COMMAND ${RTL_LLVM_RC} /no-preprocess /C 65001 /I ${folder} /FO ${res} -- ${preprocessed}
      COMMAND ${RTL_LLVM_CVTRES} /MACHINE:${machine} /TIMESTAMP:0 /OUT:${object} -- ${res}
      WORKING_DIRECTORY ${folder} DEPENDS ${source} ${named} DEPFILE ${depfile} VERBATIM)
  else()
    add_custom_command(OUTPUT ${object}
      COMMAND ${RTL_WINDRES} --input-format=rc --output-format=coff -I ${folder}
              --preprocessor-arg=-MD --preprocessor-arg=-MF --preprocessor-arg=${depfile}
              --preprocessor-arg=-MT --preprocessor-arg=${object} -i ${source} -o ${object}
      WORKING_DIRECTORY ${folder} DEPENDS ${source} ${named} DEPFILE ${depfile} VERBATIM)
  endif()
  set(${var} ${object} PARENT_SCOPE)
endfunction()

# add_runtime_program(NAME SOURCE... [RESOURCES FILE.rc...]): a console program whose body is ProgramMain(), entered at
# mainCRTStartup, linked against the runtime, kernel32 and libgcc only, at its fixed image base and
# without relocations, so that no loader can move it and its reported addresses stay the same
# (kernel32 by its import library without stubs, as above).
# Beside NAME.exe, which carries no symbols, the link leaves NAME.map and NAME.full.exe, an
# unstripped copy with the debug information that scripts/map-report reads, and warns of each
# routine linked in without a frame of its own (frame_check.py, beside the link helper).
# Every thread's stack reserve is 1 MiB unless the program sets another in bytes, after the call:
#   set_target_properties(NAME PROPERTIES RTL_STACK_RESERVE 4194304)
# (BeginThread's stackSize, where not 0, sets a thread's own.)
#
# RESOURCES FILE.rc...: resource scripts compiled into the program, by the toolchain's resource
# compiler (GCC: windres; clang: llvm-rc, its .res turned into an object by llvm-cvtres), each with
# its own folder as the folder of the files it names. A change to a file the script includes
# rebuilds it; so does one to a file it names (an RCDATA's), given before the call as the script's
# OBJECT_DEPENDS:
#   set_source_files_properties(app.rc PROPERTIES OBJECT_DEPENDS "blob.bin;icon.ico")
function(add_runtime_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "RESOURCES")
  # A word in capitals that names no file is a mistaken option, not a missing source.
  foreach(source ${arg_UNPARSED_ARGUMENTS})
    get_filename_component(path ${source} ABSOLUTE)
    get_source_file_property(generated ${source} GENERATED)
    if(source MATCHES "^[A-Z][A-Z0-9_]*$" AND NOT EXISTS ${path} AND NOT generated)
      message(FATAL_ERROR "add_runtime_program(${name}): ${source} is no option and no source "
              "file; the one option is RESOURCES FILE.rc..., and a program's stack reserve is "
              "its property RTL_STACK_RESERVE")
    endif()
  endforeach()
  set(resource_objects)
  set(index 0)
  foreach(script ${arg_RESOURCES})
    math(EXPR index "${index} + 1")
    rtl_resource_object(${name} ${script} ${index} object)
    list(APPEND resource_objects ${object})
  endforeach()
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS} ${resource_objects})
  target_compile_options(${name} PRIVATE ${RTL_FREESTANDING_FLAGS})
  target_link_libraries(${name} PRIVATE HelloRuntime::rtl_start HelloRuntime::rtl_string
                                         HelloRuntime::rtl_heap HelloRuntime::rtl
                                         HelloRuntime::rtl_mem)
  target_link_options(${name} PRIVATE
    -nostdlib -nostartfiles -Wl,--subsystem,console
    # The entry's symbol: i386 names carry a leading underscore.
    $<IF:${x64},-Wl$<COMMA>-e$<COMMA>mainCRTStartup,-Wl$<COMMA>-e$<COMMA>_mainCRTStartup>
    # The TLS directory, which only the PE header refers to, as a root of --gc-sections: GNU ld
    # would drop it with the runtime's read-only data that holds it, and with it the callback that
    # sets up the main thread's block (the program then ends at start with exit code 5).
    $<IF:${x64},-Wl$<COMMA>--undefined=_tls_used,-Wl$<COMMA>--undefined=__tls_used>
    # The usual fixed base of each architecture's programs.
    $<IF:${x64},-Wl$<COMMA>--image-base$<COMMA>0x140000000,-Wl$<COMMA>--image-base$<COMMA>0x400000>
    -Wl,--disable-dynamicbase -Wl,--no-insert-timestamp -s
    # Each thread's reserved stack, the same with both linkers (GNU ld's own default is 2 MiB, lld's
    # 1 MiB): the target's RTL_STACK_RESERVE in bytes, else Windows' usual 1 MiB.
    -Wl,--stack,$<IF:$<BOOL:$<TARGET_PROPERTY:RTL_STACK_RESERVE>>,$<TARGET_PROPERTY:RTL_STACK_RESERVE>,1048576>
    # No relocation section: GNU ld's option; lld, clang's linker here, takes the COFF /fixed.
    $<$<CXX_COMPILER_ID:GNU>:-Wl,--disable-reloc-section>
    $<$<CXX_COMPILER_ID:Clang>:-Wl,-Xlink=-fixed>
    # Identical routines stay two: lld is told not to fold them (GNU ld never does).
    $<$<CXX_COMPILER_ID:Clang>:-Wl,--icf=none>
    # GNU ld: read-only data in .data, fewer sections in the file (see merge-rdata.ld).
    $<$<CXX_COMPILER_ID:GNU>:-Wl,-T,${RTL_MERGE_RDATA}>)
  target_link_libraries(${name} PRIVATE ${RTL_KERNEL32} gcc)
  # CMake's standard libraries (-lkernel32 -luser32 ...) find that copy too, not the toolchain's:
  # under -flto GCC names the functions as their stubs, which the toolchain's would bring in with a
  # second definition of each import entry.
  get_filename_component(kernel32_dir ${RTL_KERNEL32} DIRECTORY)
  target_link_directories(${name} PRIVATE ${kernel32_dir})
  target_compile_options(${name} PRIVATE ${RTL_DEBUG_PATH_FLAGS})
  # With GCC's -flto the code and its debug information are made at the link, from the link's own
  # options: without -g and the path maps there the debug copy has no lines for map-report, and
  # without the profiler hook (i386) the leaves have no frame.
  target_link_options(${name} PRIVATE "$<$<CXX_COMPILER_ID:GNU>:-g;${RTL_DEBUG_PATH_FLAGS}>"
                      "$<$<AND:$<CXX_COMPILER_ID:GNU>,${i386}>:-pg;-mnop-mcount>")
  set(stem $<TARGET_FILE_DIR:${name}>/$<TARGET_FILE_BASE_NAME:${name}>)
  set_target_properties(${name} PROPERTIES
    # A program without a C runtime: the runtime's libraries that call memcpy bring the runtime's.
    RTL_RUNTIME_PROGRAM ON
    CXX_LINKER_LAUNCHER "bash;${RTL_KEEP_DEBUG_LINK}"
    LINK_DEPENDS "${RTL_KEEP_DEBUG_LINK};${RTL_MERGE_RDATA}"
    ADDITIONAL_CLEAN_FILES "${stem}.full.exe;${stem}.map")
endfunction()
