tarvisk_add_test(mqtt_unit_tests
  SOURCES unit/MQTTPacketTest.cpp unit/RxMachineTest.cpp
  LIBS tarvisk_mqtt tarvisk_test_support)
