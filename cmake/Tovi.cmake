# The platform whose *_<platform>.cpp files are built; no other platform's are compiled.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(TOVI_PLATFORM linux)
elseif(APPLE)
  set(TOVI_PLATFORM macos)
else()
  message(FATAL_ERROR "There is no platform code for ${CMAKE_SYSTEM_NAME}")
endif()

# tovi_module_sources(<var> [EXCLUDE <file names...>])
#
# The module folder's *.cpp files for this platform: the neutral ones, *_<TOVI_PLATFORM>.cpp, and
# *_posix.cpp on POSIX systems.
function(tovi_module_sources out)
  cmake_parse_arguments(S "" "" "EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_(linux|macos|posix)\\.cpp$")
  file(GLOB platform CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_${TOVI_PLATFORM}.cpp)
  list(APPEND sources ${platform})
  if(UNIX)
    file(GLOB posix CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_posix.cpp)
    list(APPEND sources ${posix})
  endif()
  foreach(name IN LISTS S_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# Under ThreadSanitizer, the tests labelled with one of these are built by the target tsan_tests
# and labelled tsan too, the label the tsan test preset runs: the threaded parts and whole runs.
set(TOVI_TSAN_LABELS helper messaging whole_run)
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  add_custom_target(tsan_tests)
endif()

# tovi_tsan_test(<executable> [LABELS <labels...>] [OUT <variable>])
#
# Under ThreadSanitizer, and when no LABELS are given or one of them is in TOVI_TSAN_LABELS: has
# tsan_tests build <executable> and sets OUT to the labels with tsan added. Otherwise OUT is LABELS.
function(tovi_tsan_test executable)
  cmake_parse_arguments(S "" "OUT" "LABELS" ${ARGN})
  set(labels ${S_LABELS})
  if(TARGET tsan_tests)
    set(chosen FALSE)
    if(NOT S_LABELS)
      set(chosen TRUE)
    endif()
    foreach(label IN LISTS S_LABELS)
      if(label IN_LIST TOVI_TSAN_LABELS)
        set(chosen TRUE)
      endif()
    endforeach()
    if(chosen)
      add_dependencies(tsan_tests ${executable})
      list(APPEND labels tsan)
    endif()
  endif()
  if(S_OUT)
    set(${S_OUT} ${labels} PARENT_SCOPE)
  endif()
endfunction()

# tovi_add_test(NAME <name> LABEL <module> [<label>...] SOURCES <files...> [LIBS <targets...>] [SANDBOX [EACH]]
#               [TIMEOUT <s>])
#
# One GoogleTest executable, registered with CTest as a single test labelled
# with its module. SANDBOX runs it as root inside scripts/sandbox (a throwaway
# root), for tests that touch the system's fixed paths; EACH runs each of its tests in a sandbox
# of its own instead (tovi_add_sandbox_tests_each), for tests that each need a fresh machine.
function(tovi_add_test)
  cmake_parse_arguments(T "SANDBOX;EACH" "NAME;TIMEOUT" "LABEL;SOURCES;LIBS" ${ARGN})
  if(NOT TOVI_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} Kestrin::test_support GTest::gtest GTest::gmock
    GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  if(T_SANDBOX AND T_EACH)
    tovi_add_sandbox_tests_each(${T_NAME} LABEL ${T_LABEL} TIMEOUT ${T_TIMEOUT})
    return()
  elseif(T_SANDBOX)
    set(command ${PROJECT_SOURCE_DIR}/scripts/sandbox --bind ${PROJECT_BINARY_DIR}
      --pkexec $<TARGET_FILE:tovi-sandbox-pkexec> -- $<TARGET_FILE:${T_NAME}>)
    add_dependencies(${T_NAME} tovi-sandbox-pkexec)
  else()
    set(command $<TARGET_FILE:${T_NAME}>)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${command})
  tovi_tsan_test(${T_NAME} LABELS ${T_LABEL} OUT labels)
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
endfunction()

# tovi_sanitizer_defaults(<target>)
#
# Under ThreadSanitizer, a program that pkexec starts in a clean environment carries its own
# options (cmake/tsan_default_options.cpp). Nothing otherwise.
function(tovi_sanitizer_defaults target)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/tsan_default_options.cpp)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/cmake/tsan_default_options.cpp
      TARGET_DIRECTORY ${target} PROPERTIES COMPILE_DEFINITIONS
      "TOVI_TSAN_SUPPRESSIONS=\"${PROJECT_SOURCE_DIR}/scripts/tsan-system-libraries.supp\"")
  endif()
endfunction()

# tovi_add_module_library(<target> <alias> <sources...>)
#
# A module's library; while a module has headers only it is an INTERFACE
# library, so link it with tovi_link_module_library.
function(tovi_add_module_library target alias)
  if(ARGN)
    add_library(${target} STATIC ${ARGN})
  else()
    add_library(${target} INTERFACE)
  endif()
  add_library(${alias} ALIAS ${target})
endfunction()

# tovi_link_module_library(<target> [PUBLIC ...] [PRIVATE ...] [INCLUDES ...])
#
# The module's public headers are its include/<module>/ folder, reached as "<module>/<header>.h"
# by the modules that link it and by nothing else; headers beside its sources are private.
# Declare every module it uses in PUBLIC or PRIVATE: an include of a module it does not link
# does not build.
function(tovi_link_module_library target)
  cmake_parse_arguments(L "" "" "PUBLIC;PRIVATE;INCLUDES;DEFINITIONS" ${ARGN})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    list(PREPEND L_INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${L_INCLUDES})
    target_link_libraries(${target} INTERFACE ${L_PUBLIC})
    target_compile_definitions(${target} INTERFACE ${L_DEFINITIONS})
  else()
    target_include_directories(${target} PUBLIC ${L_INCLUDES})
    target_link_libraries(${target} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
    target_compile_definitions(${target} PUBLIC ${L_DEFINITIONS})
  endif()
endfunction()

# tovi_add_module_tests(<module> [SANDBOX_EACH] LIBS <targets...>)
#
# The module's tests/*_test.cpp files become <module>_tests, which also reach the module's private
# headers by their bare names; its
# tests/*_sandbox_test.cpp files become <module>_sandbox_tests, run as root in
# the throwaway root (with SANDBOX_EACH, each test in a throwaway root of its own, side by side).
# Either target exists only when it has sources, so add further properties under if(TARGET ...).
function(tovi_add_module_tests module)
  cmake_parse_arguments(M "SANDBOX_EACH" "" "LIBS" ${ARGN})
  if(NOT TOVI_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB sandbox_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_sandbox_test.cpp)
  if(sandbox_tests)
    list(REMOVE_ITEM tests ${sandbox_tests})
    set(each)
    if(M_SANDBOX_EACH)
      set(each EACH)
    endif()
    tovi_add_test(NAME ${module}_sandbox_tests LABEL ${module} SANDBOX ${each}
      SOURCES ${sandbox_tests} LIBS ${M_LIBS})
    target_include_directories(${module}_sandbox_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(tests)
    tovi_add_test(NAME ${module}_tests LABEL ${module} SOURCES ${tests} LIBS ${M_LIBS})
    target_include_directories(${module}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
endfunction()

# tovi_add_sandbox_tests_each(<executable> LABEL <module> [<label>...] [TIMEOUT <s>] [SHARE <dir>])
#
# Every GoogleTest test of a sandboxed executable as a CTest test of its own, named
# <executable>.<Suite>.<Test>, each in a sandbox of its own (a whole installation needs a fresh
# machine) and side by side with the others. CTest asks the executable for its tests each time it
# runs, so a new test runs without anybody naming it. SHARE writes through to a host folder.
function(tovi_add_sandbox_tests_each executable)
  cmake_parse_arguments(P "" "TIMEOUT;SHARE" "LABEL" ${ARGN})
  if(NOT TOVI_BUILD_TESTS OR NOT TARGET ${executable})
    return()
  endif()
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 600)
  endif()
  set(launcher ${PROJECT_SOURCE_DIR}/scripts/sandbox --bind ${PROJECT_BINARY_DIR})
  if(P_SHARE)
    list(APPEND launcher --share ${P_SHARE})
  endif()
  list(APPEND launcher --pkexec $<TARGET_FILE:tovi-sandbox-pkexec> --)
  add_dependencies(${executable} tovi-sandbox-pkexec)
  tovi_tsan_test(${executable} LABELS ${P_LABEL} OUT labels)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${executable}_each.cmake)
  file(GENERATE OUTPUT ${script} CONTENT
"set(executable [==[$<TARGET_FILE:${executable}>]==])
set(prefix [==[${executable}]==])
set(launcher [==[${launcher}]==])
set(labels [==[${labels}]==])
set(timeout ${P_TIMEOUT})
set(environment [==[TOVI_SANDBOX_CA=${TOVI_DEV_CA_PEM}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/TestsEach.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
