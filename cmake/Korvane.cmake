# Where `make install` puts the program and the module libraries, below
# the prefix. The program finds the libraries by a path relative to itself,
# so an installed tree works wherever it is put.
set(KORVANE_INSTALL_BINDIR bin)
set(KORVANE_INSTALL_LIBDIR lib/korvane)

# korvane_library(NAME SOURCES ... DEPS ...)
#   One shared library; headers are included as "<module>/<file>.h".
#   Installed into KORVANE_INSTALL_LIBDIR, where it finds the other module
#   libraries beside itself.
function(korvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME korvane_${name}
                        INSTALL_RPATH "$ORIGIN")
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  install(TARGETS ${name} LIBRARY DESTINATION ${KORVANE_INSTALL_LIBDIR})
endfunction()

# korvane_test(NAME SOURCES ... DEPS ... [LABELS ...])
#   One GoogleTest executable registered with ctest. Tests run from the
#   build directory with KORVANE_SOURCE_DIR pointing at the checkout. The
#   time limit only ends a hung program: a slow, loaded machine must not
#   reach it. Nothing is made when KORVANE_TESTS is off.
function(korvane_test name)
  if(NOT KORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} korvane_testing
                        GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "KORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};KORVANE_BINARY_DIR=${PROJECT_BINARY_DIR}"
    TIMEOUT 1800)
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# korvane_module(NAME DEPS ... [TEST_DEPS ...])
#   The library NAME from every .cpp in the current folder, and the test
#   executable NAME_test from every *_test.cpp (plus the *testutil.cpp
#   helpers, which never go into the library: they use GoogleTest).
function(korvane_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  foreach(src ${all_sources})
    if(src MATCHES "_test\\.cpp$" OR src MATCHES "testutil\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(NOT lib_sources)
    return()
  endif()
  # Modules still being written have no target yet; link what exists.
  set(deps "")
  foreach(dep ${ARG_DEPS})
    if(TARGET ${dep} OR dep MATCHES "::")
      list(APPEND deps ${dep})
    endif()
  endforeach()
  korvane_library(${name} SOURCES ${lib_sources} DEPS ${deps})
  if(test_sources)
    korvane_test(${name}_test SOURCES ${test_sources}
                 DEPS ${name} ${ARG_TEST_DEPS})
  endif()
endfunction()
