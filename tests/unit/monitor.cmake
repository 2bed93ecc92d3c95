# The monitor's units under the offscreen Qt platform, each test in its own working directory.
find_package(Qt6 REQUIRED COMPONENTS Test)

add_library(tarvisk_monitor_fixture STATIC unit/MonitorFixture.cpp)
target_include_directories(tarvisk_monitor_fixture PUBLIC unit)
target_link_libraries(tarvisk_monitor_fixture PUBLIC tarvisk_monitor_core GTest::gtest Qt6::Test
                      PRIVATE tarvisk_warnings)

set(TARVISK_OFFSCREEN QT_QPA_PLATFORM=offscreen)
tarvisk_add_test(TimeStampTest TIER unit SOURCES unit/TimeStampTest.cpp LIBS tarvisk_monitor_core)
tarvisk_add_test(EventLogTest TIER unit SOURCES unit/EventLogTest.cpp
                 LIBS tarvisk_monitor_fixture ENV ${TARVISK_OFFSCREEN})
tarvisk_add_test(SettingsFileTest TIER unit SOURCES unit/SettingsFileTest.cpp
                 LIBS tarvisk_monitor_fixture ENV ${TARVISK_OFFSCREEN})
tarvisk_add_test(MonitorWindowTest TIER unit SOURCES unit/MonitorWindowTest.cpp
                 LIBS tarvisk_monitor_fixture ENV ${TARVISK_OFFSCREEN})
tarvisk_add_test(BrokerAddressTest TIER unit SOURCES unit/BrokerAddressTest.cpp
                 LIBS tarvisk_monitor_core)
tarvisk_add_test(PasswordDialogTest TIER unit SOURCES unit/PasswordDialogTest.cpp
                 LIBS tarvisk_monitor_fixture ENV ${TARVISK_OFFSCREEN})
