# Applying a YARA rule feed to a fresh rule database (every rule checked to
# compile with the ones before it) against one yarac compile of the same
# rules, each side a whole process, at two feed sizes to show the growth:
#   cmake --build <build> --target run_yara_bench
if(TARGET Kestrin::definitions)
  add_executable(yara_bench ${CMAKE_CURRENT_LIST_DIR}/yara_bench.cpp)
  target_link_libraries(yara_bench PRIVATE Kestrin::definitions)
  add_custom_target(run_yara_bench COMMAND $<TARGET_FILE:yara_bench> DEPENDS yara_bench
    USES_TERMINAL)
endif()
