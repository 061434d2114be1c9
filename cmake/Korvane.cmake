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

# korvane_test(NAME [EACH_TEST] SOURCES ... DEPS ... [LABELS ...]
#              [ALONE regex])
#   One GoogleTest executable registered with ctest. Tests run from the
#   build directory with KORVANE_SOURCE_DIR pointing at the checkout. The
#   time limit only ends a hung program: a slow, loaded machine must not
#   reach it. Nothing is made when KORVANE_TESTS is off.
#   EACH_TEST makes every test of the program its own ctest entry, run in a
#   process of its own, so ctest spreads them over the cores and names the
#   one that failed. That costs a program start per test: worth it for the
#   slow end-to-end tests, not for the thousand quick unit tests.
#   ALONE names (by a regex) the EACH_TEST entries that no other entry may
#   run beside: those whose proof another service's start would disturb.
function(korvane_test name)
  if(NOT KORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "EACH_TEST" "ALONE" "SOURCES;DEPS;LABELS"
                        ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} korvane_testing
                        GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  set(environment
      "KORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};KORVANE_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(NOT ARG_EACH_TEST)
    add_test(NAME ${name} COMMAND ${name})
    # A whole program starts before the single tests (until ctest has
    # timings of its own), so that a long one does not end the run alone.
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}"
                         TIMEOUT 1800 COST 1000)
    if(ARG_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
    return()
  endif()
  # The list is read from the program when ctest starts (a sanitized
  # program on a loaded machine can take long to answer).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
                       TEST_LIST ${name}_TESTS)
  # The discovery passes properties on as a flat list, which splits the
  # environment's; a file read after the list sets them whole instead.
  set(properties_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${properties_file}"
    "foreach(test IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES\n"
    "    ENVIRONMENT [==[${environment}]==]\n"
    "    LABELS [==[${ARG_LABELS}]==]\n"
    "    TIMEOUT 600)\n"
    "  if(NOT [==[${ARG_ALONE}]==] STREQUAL \"\" AND\n"
    "     \"\${test}\" MATCHES [==[${ARG_ALONE}]==])\n"
    "    set_tests_properties(\"\${test}\" PROPERTIES RUN_SERIAL TRUE)\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
               "${properties_file}")
endfunction()

# korvane_check_bindings(NAME DEPS SOURCES...)
#   Fails the configuration when a module's code reaches past its declared
#   bindings: a module it names must already exist (modules are added in
#   binding order, so a later one would reach up), and each module whose
#   headers its sources include must be itself or one it names.
function(korvane_check_bindings name deps)
  foreach(dep ${deps})
    if(NOT dep MATCHES "::" AND NOT TARGET ${dep})
      message(FATAL_ERROR "${name} binds ${dep}, which is not a module "
                          "added before it: nothing reaches up")
    endif()
  endforeach()
  set(unbound "")
  foreach(src ${ARGN})
    file(STRINGS ${src} includes REGEX "^#include \"[a-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" used "${line}")
      if(NOT used STREQUAL name AND NOT used IN_LIST deps)
        list(APPEND unbound "${src} (${used})")
      endif()
    endforeach()
  endforeach()
  if(unbound)
    list(REMOVE_DUPLICATES unbound)
    list(JOIN unbound "\n  " unbound)
    message(FATAL_ERROR "${name} does not bind the module these include:"
                        "\n  ${unbound}")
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
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER headers EXCLUDE REGEX "testutil\\.h$")
  korvane_check_bindings(${name} "${ARG_DEPS}" ${lib_sources} ${headers})
  korvane_library(${name} SOURCES ${lib_sources} DEPS ${ARG_DEPS})
  if(test_sources)
    korvane_test(${name}_test SOURCES ${test_sources}
                 DEPS ${name} ${ARG_TEST_DEPS})
  endif()
endfunction()
