# The monitor's session under the offscreen Qt platform (the fixture of unit/monitor.cmake),
# stepped tick by tick against a broker scripted byte by byte, and against a real mosquitto: a
# broker killed mid-session, a burst of publications.
tarvisk_add_test(SessionControllerTest TIER integration SOURCES integration/SessionControllerTest.cpp
                 LIBS tarvisk_monitor_fixture tarvisk_test_support ENV ${TARVISK_OFFSCREEN})
tarvisk_add_test(MonitorFaultTest TIER integration SLOW_CASES "MonitorFault.ABurst*"
                 SOURCES integration/MonitorFaultTest.cpp
                 LIBS tarvisk_monitor_fixture tarvisk_test_support ENV ${TARVISK_OFFSCREEN})
