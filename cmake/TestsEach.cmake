# Read by CTest (see tovi_add_sandbox_tests_each): registers each test that the GoogleTest
# executable ${executable} lists as a CTest test of its own, named ${prefix}.<Suite>.<Test> and
# run through ${launcher} with the ${labels}, ${timeout} and ${environment} given.
include(${CMAKE_CURRENT_LIST_DIR}/GoogleTestList.cmake)
if(NOT EXISTS "${executable}")
  # Fails when run, as a test whose program was never built does.
  add_test("${prefix}_NOT_BUILT" "${executable}")
  set_tests_properties("${prefix}_NOT_BUILT" PROPERTIES LABELS "${labels}")
  return()
endif()
tovi_list_google_tests(names "${executable}")
if(names_FAILED)
  add_test("${prefix}_LIST_FAILED" "${executable}" --gtest_list_tests)
  set_tests_properties("${prefix}_LIST_FAILED" PROPERTIES LABELS "${labels}")
  return()
endif()
foreach(name IN LISTS names)
  add_test("${prefix}.${name}" ${launcher} "${executable}" "--gtest_filter=${name}")
  set_tests_properties("${prefix}.${name}" PROPERTIES LABELS "${labels}" TIMEOUT "${timeout}"
    ENVIRONMENT "${environment}")
endforeach()
