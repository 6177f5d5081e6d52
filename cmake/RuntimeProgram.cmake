# Compile flags of the freestanding runtime, and add_runtime_program() for programs built on it.
# The tree's build includes this file, and so does the installed package's config, from its folder.

# No C or C++ runtime: no exceptions, RTTI, unwind tables or stack protector. Frame pointers in
# every routine, from its first instruction on (no shrink-wrapping), and no sibling calls, so that
# every frame links to its caller's and a fault anywhere is placed in its own routine. Optimised
# for size (clang's -Os keeps more code than GCC's, its -Oz about as much); what every line passes
# through is forced inline (RTL_HOT). -g gives the programs' debug copies their line information;
# it leaves the code as it is. The stack is kept at the 4-byte alignment that Windows gives a
# 32-bit thread: the runtime has no data that needs more, and realigning every frame costs code.
set(RTL_FREESTANDING_FLAGS
    -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-omit-frame-pointer -fno-optimize-sibling-calls -fno-stack-protector
    -fno-threadsafe-statics
    $<$<CXX_COMPILER_ID:GNU>:-fno-tree-loop-distribute-patterns;-fno-shrink-wrap>
    $<$<CXX_COMPILER_ID:Clang>:SHELL:-mllvm -enable-shrink-wrap=false>
    $<IF:$<CXX_COMPILER_ID:GNU>,-mpreferred-stack-boundary=2,-mstack-alignment=4>
    $<IF:$<CXX_COMPILER_ID:GNU>,-Os,-Oz> -g)

set(RTL_KEEP_DEBUG_LINK ${CMAKE_CURRENT_LIST_DIR}/keep-debug-link.sh)

# The debug information names the sources relative to the top of the source tree and holds no
# build folder, so that a debug copy is the same wherever the tree is built.
set(RTL_DEBUG_PATH_FLAGS
    -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -fdebug-prefix-map=${CMAKE_BINARY_DIR}=.)

# add_runtime_program(NAME SOURCE...): a console program whose body is ProgramMain(), entered at
# mainCRTStartup, linked against the runtime, kernel32 and libgcc only, at its fixed image base and
# without relocations, so that no loader can move it and its reported addresses stay the same.
# Beside NAME.exe, which carries no symbols, the link leaves NAME.map and NAME.full.exe, an
# unstripped copy with the debug information that scripts/map-report reads.
# A program's own code keeps every call site apart: GCC's cross-jumping would merge identical
# tails such as the writer's checks, and an error is reported at its check's call site.
function(add_runtime_program name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE ${RTL_FREESTANDING_FLAGS}
                         $<$<CXX_COMPILER_ID:GNU>:-fno-crossjumping>)
  target_link_libraries(${name} PRIVATE HelloRuntime::rtl_start HelloRuntime::rtl
                                         HelloRuntime::rtl_mem)
  target_link_options(${name} PRIVATE
    -nostdlib -nostartfiles -Wl,-e,_mainCRTStartup -Wl,--subsystem,console
    -Wl,--disable-dynamicbase -Wl,--image-base,0x400000 -Wl,--no-insert-timestamp -s
    # No relocation section: GNU ld's option; lld, clang's linker here, takes the COFF /fixed.
    $<$<CXX_COMPILER_ID:GNU>:-Wl,--disable-reloc-section>
    $<$<CXX_COMPILER_ID:Clang>:-Wl,-Xlink=-fixed>)
  target_link_libraries(${name} PRIVATE kernel32 gcc)
  target_compile_options(${name} PRIVATE ${RTL_DEBUG_PATH_FLAGS})
  set(stem $<TARGET_FILE_DIR:${name}>/$<TARGET_FILE_BASE_NAME:${name}>)
  set_target_properties(${name} PROPERTIES
    CXX_LINKER_LAUNCHER "bash;${RTL_KEEP_DEBUG_LINK}"
    LINK_DEPENDS ${RTL_KEEP_DEBUG_LINK}
    ADDITIONAL_CLEAN_FILES "${stem}.full.exe;${stem}.map")
endfunction()
