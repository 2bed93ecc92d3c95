# The real monitor under Xvfb against a real mosquitto, driven with xdotool.
find_package(X11 REQUIRED)

tarvisk_add_test(MonitorEndToEndTest SOURCES e2e/MonitorEndToEndTest.cpp e2e/MonitorX11.cpp
                 LIBS tarvisk_test_support X11::X11)
add_dependencies(MonitorEndToEndTest tarvisk)
target_compile_definitions(MonitorEndToEndTest PRIVATE
  TARVISK_PROGRAM="$<TARGET_FILE:tarvisk>"
  TARVISK_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/test-output")

# The same close request for the package test's script.
add_executable(tarvisk-close-window e2e/CloseWindow.cpp e2e/MonitorX11.cpp)
target_link_libraries(tarvisk-close-window PRIVATE X11::X11 tarvisk_warnings)

# Network faults in networks of the tests' own, met by the library and the real window (root).
add_library(tarvisk_monitor_desktop STATIC e2e/MonitorDesktop.cpp e2e/MonitorX11.cpp)
target_include_directories(tarvisk_monitor_desktop PUBLIC e2e)
target_link_libraries(tarvisk_monitor_desktop PUBLIC tarvisk_test_support PRIVATE X11::X11
                      tarvisk_warnings)
target_compile_definitions(tarvisk_monitor_desktop PRIVATE TARVISK_PROGRAM="$<TARGET_FILE:tarvisk>")
tarvisk_add_test(network_fault_tests SOURCES e2e/NetworkFaultTest.cpp
                 LIBS tarvisk_mqtt tarvisk_monitor_desktop)
add_dependencies(network_fault_tests tarvisk)
