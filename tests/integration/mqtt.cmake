tarvisk_add_test(mqtt_integration_tests
  SOURCES integration/ClientScriptedTest.cpp integration/ClientMosquittoTest.cpp
  LIBS tarvisk_mqtt tarvisk_test_support)

# The same real-broker cases against RabbitMQ: one process, one node for the whole suite (a node
# takes many seconds to start), so one CTest test rather than one per case.
add_executable(mqtt_rabbitmq_tests integration/ClientMosquittoTest.cpp)
target_compile_definitions(mqtt_rabbitmq_tests PRIVATE TARVISK_RABBITMQ_CASES)
target_link_libraries(mqtt_rabbitmq_tests PRIVATE GTest::gtest_main tarvisk_warnings tarvisk_mqtt tarvisk_test_support)
add_test(NAME mqtt_rabbitmq_tests COMMAND mqtt_rabbitmq_tests)
set_tests_properties(mqtt_rabbitmq_tests PROPERTIES TIMEOUT 600)

# Faults with real brokers: a broker killed under a session, a flood of a million publications.
tarvisk_add_test(mqtt_fault_tests SOURCES integration/ClientFaultTest.cpp LIBS tarvisk_mqtt tarvisk_test_support)
