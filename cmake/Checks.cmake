# CTest checks of the build and the sources: reproducible programs, clang-format, clang-tidy and the
# unwind check.

# Two builds of writer.exe and its debug copy with this build's toolchain, from copies of the
# sources at two paths. A toolchain file of the tree is named relative to it, so that each copy uses
# its own.
set(toolchain ${CMAKE_TOOLCHAIN_FILE})
cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${toolchain}" NORMALIZE in_tree)
if(in_tree)
  file(RELATIVE_PATH toolchain ${CMAKE_SOURCE_DIR} ${toolchain})
endif()
add_test(NAME reproducible_writer
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/checks/repro_test.sh ${CMAKE_SOURCE_DIR} ${toolchain}
                 ${CMAKE_BUILD_TYPE} ${CMAKE_GENERATOR})
# The two builds, like clang-tidy below, take every core for a few seconds: they run alone, so that
# they slow no test that waits on a program under Wine.
set_tests_properties(reproducible_writer PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)

add_test(NAME clang_format COMMAND bash ${CMAKE_SOURCE_DIR}/tests/checks/format_check.sh)
set_tests_properties(clang_format PROPERTIES SKIP_RETURN_CODE 77)

# clang-tidy reads this build's compile commands, so it runs in the clang build only: GCC's
# command lines carry options that clang does not know. It checks the runtime and the writer.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(tidy_sources)
  foreach(target rtl rtl_start rtl_mem rtl_heap rtl_string writer)
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      list(APPEND tidy_sources ${dir}/${source})
    endforeach()
  endforeach()
  add_test(NAME clang_tidy
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/checks/tidy_check.sh ${CMAKE_BINARY_DIR} ${tidy_sources})
  set_tests_properties(clang_tidy PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 RUN_SERIAL TRUE)
endif()

# writer.exe built with -ffunction-sections, -fdata-sections and --gc-sections, with this build's
# toolchain, runs and writes its lines. The build takes every core for a few seconds: it runs alone.
add_test(NAME gc_sections_writer
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/checks/gc_sections_test.sh ${CMAKE_SOURCE_DIR}
                 ${toolchain} ${CMAKE_BUILD_TYPE} ${CMAKE_GENERATOR} ${CMAKE_BINARY_DIR}/wine-run.sh)
set_tests_properties(gc_sections_writer PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE FIXTURES_REQUIRED wine)

# The link's unwind check of x86-64 programs, on small programs that the test builds with the
# x86-64 toolchain whatever this build's: it runs in every build (skipped without that toolchain),
# runs the sound shapes under this build's Wine, and sweeps this build's PE32+ programs.
add_test(NAME unwind_check
         COMMAND ${RTL_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/checks/unwind_check_test.py)
set_tests_properties(unwind_check PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 FIXTURES_REQUIRED wine
                     ENVIRONMENT "RTL_SWEEP_DIR=${CMAKE_BINARY_DIR};RTL_WINE_RUN=${CMAKE_BINARY_DIR}/wine-run.sh")

# The documents hold together: the links of README.md and docs/*.md, and the scripts and presets
# that the commands in their code blocks name.
add_test(NAME doc_links COMMAND ${RTL_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/checks/doc_check_test.py)
