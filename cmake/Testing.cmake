# GoogleTest from Debian's source package, and CTest entries that run under one shared wineserver.

# The system tests and the tools' tests are Python 3, standard library only.
find_program(RTL_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)

add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

add_test(NAME wine_start COMMAND ${CMAKE_BINARY_DIR}/wine-server.sh start)
add_test(NAME wine_stop COMMAND ${CMAKE_BINARY_DIR}/wine-server.sh stop)
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)

# add_runtime_test(NAME SOURCE...): a GoogleTest executable on the runtime, run under Wine
# (wine-run.sh runs an x86-64 one under wine64 itself).
function(add_runtime_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE rtl_testsupport)
  target_link_options(${name} PRIVATE -static)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 120)
endfunction()
