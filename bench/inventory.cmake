# Time of a full software inventory of this machine (applications, kernel
# modules, running programs) and the number of events it sends, plus the
# application walk over a synthetic folder of signed bundles:
#   cmake --build <build> --target run_inventory_bench
add_executable(inventory_bench ${CMAKE_CURRENT_LIST_DIR}/inventory_bench.cpp)
target_link_libraries(inventory_bench PRIVATE Kestrin::telemetry benchmark::benchmark)
if(TARGET telemetry_fixture_signed)
  add_dependencies(inventory_bench telemetry_fixture_signed)
  target_compile_definitions(inventory_bench PRIVATE
    INVENTORY_SIGNED_PROGRAM="$<TARGET_FILE:telemetry_fixture_signed>")
endif()
add_custom_target(run_inventory_bench
  COMMAND $<TARGET_FILE:inventory_bench>
  DEPENDS inventory_bench
  USES_TERMINAL)
