# The monitor's units under the offscreen Qt platform, each test in its own working directory.
find_package(Qt6 REQUIRED COMPONENTS Test)

add_library(tarvisk_monitor_fixture STATIC unit/MonitorFixture.cpp)
target_link_libraries(tarvisk_monitor_fixture PUBLIC tarvisk_monitor_core GTest::gtest Qt6::Test
                      PRIVATE tarvisk_warnings)

set(TARVISK_OFFSCREEN QT_QPA_PLATFORM=offscreen)
tarvisk_add_test(TimeStampTest SOURCES unit/TimeStampTest.cpp LIBS tarvisk_monitor_core)
tarvisk_add_test(EventLogTest SOURCES unit/EventLogTest.cpp LIBS tarvisk_monitor_fixture ENV ${TARVISK_OFFSCREEN})
tarvisk_add_test(SettingsFileTest SOURCES unit/SettingsFileTest.cpp LIBS tarvisk_monitor_fixture
                 ENV ${TARVISK_OFFSCREEN})
tarvisk_add_test(MonitorWindowTest SOURCES unit/MonitorWindowTest.cpp LIBS tarvisk_monitor_fixture
                 ENV ${TARVISK_OFFSCREEN})
tarvisk_add_test(SessionControllerTest SOURCES unit/SessionControllerTest.cpp
                 LIBS tarvisk_monitor_fixture tarvisk_test_support ENV ${TARVISK_OFFSCREEN})
# The session against a real mosquitto: a broker killed mid-session, a burst of publications.
tarvisk_add_test(MonitorFaultTest SOURCES unit/MonitorFaultTest.cpp
                 LIBS tarvisk_monitor_fixture tarvisk_test_support ENV ${TARVISK_OFFSCREEN})
