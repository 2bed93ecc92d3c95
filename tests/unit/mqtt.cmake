tarvisk_add_test(MQTTPacketTest TIER unit SOURCES unit/MQTTPacketTest.cpp
                 LIBS tarvisk_mqtt tarvisk_test_support)
tarvisk_add_test(MQTTPublicationQueueTest TIER unit SOURCES unit/MQTTPublicationQueueTest.cpp
                 LIBS tarvisk_mqtt)
tarvisk_add_test(RxMachineTest TIER unit SOURCES unit/RxMachineTest.cpp
                 LIBS tarvisk_mqtt tarvisk_test_support)
tarvisk_add_test(MQTTOptionsTest TIER unit SOURCES unit/MQTTOptionsTest.cpp LIBS tarvisk_mqtt)
tarvisk_add_test(MQTTSessionTest TIER unit SOURCES unit/MQTTSessionTest.cpp
                 LIBS tarvisk_mqtt tarvisk_test_support)
tarvisk_add_test(MQTTPropertiesTest TIER unit SOURCES unit/MQTTPropertiesTest.cpp
                 LIBS tarvisk_mqtt tarvisk_test_support)
tarvisk_add_test(MQTTCodecTest TIER unit SOURCES unit/MQTTCodecTest.cpp
                 LIBS tarvisk_mqtt tarvisk_test_support)
tarvisk_add_test(MQTTStoreTest TIER unit SOURCES unit/MQTTStoreTest.cpp
                 LIBS tarvisk_mqtt tarvisk_test_support)
