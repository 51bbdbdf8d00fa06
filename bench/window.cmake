# The Installer's window: time from launch to the page's first paint on the display, and the
# memory of the Installer (and of its page's processes) with the page open; ten launches of
# Installer.app, each beside a launch of the release file (Tovi-Installer.run) from Downloads.
#   cmake --build <build> --target run_window_bench      (as root)
if(TARGET Kestrin::window_testing)
  add_executable(window_bench ${CMAKE_CURRENT_LIST_DIR}/window_bench.cpp)
  target_link_libraries(window_bench PRIVATE Kestrin::window_testing)
  target_compile_definitions(window_bench PRIVATE
    TOVI_INSTALLER_BUNDLE="${TOVI_INSTALLER_BUNDLE}")
  add_custom_target(run_window_bench
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/sandbox --bind ${PROJECT_BINARY_DIR}
      -- $<TARGET_FILE:window_bench> 10 ${TOVI_RELEASE_FILE}
    DEPENDS window_bench InstallerBundle package
    USES_TERMINAL)
endif()
