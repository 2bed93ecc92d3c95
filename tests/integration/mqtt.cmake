tarvisk_add_test(mqtt_integration_tests
  SOURCES integration/ClientScriptedTest.cpp integration/ClientMosquittoTest.cpp
  LIBS tarvisk_mqtt tarvisk_test_support)
