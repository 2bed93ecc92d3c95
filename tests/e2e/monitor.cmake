# The real monitor under Xvfb against a real mosquitto, driven with xdotool.
find_package(X11 REQUIRED)

tarvisk_add_test(MonitorEndToEndTest TIER e2e SOURCES e2e/MonitorEndToEndTest.cpp e2e/MonitorX11.cpp
                 LIBS tarvisk_test_support X11::X11
                 DEFINITIONS TARVISK_PROGRAM="$<TARGET_FILE:tarvisk>"
                             TARVISK_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/test-output")
add_dependencies(MonitorEndToEndTest tarvisk)
# The window's caption and click points, from the monitor's own header (no Qt in it).
target_include_directories(MonitorEndToEndTest PRIVATE ${PROJECT_SOURCE_DIR}/monitor)

# The same close request for the package test's script.
add_executable(tarvisk-close-window e2e/CloseWindow.cpp e2e/MonitorX11.cpp)
target_link_libraries(tarvisk-close-window PRIVATE X11::X11 tarvisk_warnings)
