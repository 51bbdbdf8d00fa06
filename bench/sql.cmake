# Applying a 1 000 000-row blacklisted-hash feed, parsed from its JSON text, to
# a fresh encrypted definition database, against the sqlcipher command
# importing the same rows in one transaction, each side a whole process:
#   cmake --build <build> --target run_sql_bench
if(TARGET Kestrin::definitions)
  add_executable(sql_bench ${CMAKE_CURRENT_LIST_DIR}/sql_bench.cpp)
  target_link_libraries(sql_bench PRIVATE Kestrin::definitions)
  add_custom_target(run_sql_bench COMMAND $<TARGET_FILE:sql_bench> DEPENDS sql_bench
    USES_TERMINAL)
endif()
