# zm_module(name SOURCES ... DEPS ...): one static library per module folder.
function(zm_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(zm_${name} STATIC ${M_SOURCES})
  # A module's files share Asio, Beast and coroutine templates: compiled
  # together they are instantiated once.
  set_target_properties(zm_${name} PROPERTIES UNITY_BUILD ON)
  target_include_directories(zm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zm_${name} PUBLIC ${M_DEPS} PRIVATE zm_options ${M_PRIVATE_DEPS})
endfunction()

# zm_unit_test(name SOURCES ... DEPS ...): a GoogleTest binary labelled "unit".
function(zm_test name label)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # A test binary's files share GoogleTest, Asio and coroutine machinery:
  # compiled together they are parsed and instantiated once.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  target_link_libraries(${name} PRIVATE ${T_DEPS} zm_testing GTest::gmock GTest::gtest_main zm_options)
  if(CMAKE_CROSSCOMPILING)
    # Each process start in the emulator costs over a second: the binary runs
    # whole, as one test.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${label};windows" ENVIRONMENT "${ZM_EMULATOR_ENV}")
  else()
    # A loaded machine and the sanitizers make listing the tests slow.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES LABELS ${label})
  endif()
endfunction()
