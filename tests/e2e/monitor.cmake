# The real monitor under Xvfb against a real mosquitto, driven with xdotool.
find_package(X11 REQUIRED)

# The real monitor on a display of its own, clicked and watched as a user does; the end-to-end
# and the network fault tests drive it alike.
add_library(tarvisk_monitor_desktop STATIC e2e/MonitorDesktop.cpp e2e/MonitorX11.cpp)
# The window's caption and click points come from the monitor's own header (no Qt in it).
target_include_directories(tarvisk_monitor_desktop PUBLIC e2e ${PROJECT_SOURCE_DIR}/monitor)
target_link_libraries(tarvisk_monitor_desktop PUBLIC tarvisk_test_support PRIVATE X11::X11
                      tarvisk_warnings)
target_compile_definitions(tarvisk_monitor_desktop PRIVATE TARVISK_PROGRAM="$<TARGET_FILE:tarvisk>")
add_dependencies(tarvisk_monitor_desktop tarvisk)

tarvisk_add_test(MonitorEndToEndTest TIER e2e SOURCES e2e/MonitorEndToEndTest.cpp
                 LIBS tarvisk_monitor_desktop
                 DEFINITIONS TARVISK_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/test-output")

# The desktop's own display beside other X servers, from a network of the test's own (root).
tarvisk_add_test(MonitorDesktopTest TIER e2e SOURCES e2e/MonitorDesktopTest.cpp
                 LIBS tarvisk_monitor_desktop)

# Network faults in networks of the tests' own, met by the library and the real window (root).
tarvisk_add_test(NetworkFaultTest TIER e2e SOURCES e2e/NetworkFaultTest.cpp
                 LIBS tarvisk_mqtt tarvisk_monitor_desktop)

# The same close request for the package test's script.
add_executable(tarvisk-close-window e2e/CloseWindow.cpp e2e/MonitorX11.cpp)
target_link_libraries(tarvisk-close-window PRIVATE X11::X11 tarvisk_warnings)
