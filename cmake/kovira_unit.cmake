# kovira_unit(<target> [DEPS <targets>...])
# One static library from the folder's *.cc files (tests, main.cc and the other
# platform's files left out), and one GoogleTest executable from its *_test.cc.
# Files ending in _win.cc build only on Windows, _posix.cc only elsewhere.
set(KOVIRA_TEST_ENV
  "KOVIRA_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  "KOVIRA_BINARY_DIR=${PROJECT_BINARY_DIR}")

function(kovira_unit name)
  cmake_parse_arguments(U "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  list(FILTER srcs EXCLUDE REGEX "(_test|/main)\\.cc$")
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_posix\\.cc$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_win\\.cc$")
  endif()
  if(NOT srcs)
    # A unit whose sources are still to come builds as an empty library.
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cc" "")
    set(srcs "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cc")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/server")
  target_link_libraries(${name} PUBLIC ${U_DEPS})

  if(KOVIRA_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${name} ${U_TEST_DEPS} kovira_testing GTest::gtest_main)
      gtest_discover_tests(${name}_tests
        DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "${KOVIRA_TEST_ENV}")
    endif()
  endif()
endfunction()
