# The socket against a scripted peer on loopback, in private hosts files and networks (root).
tarvisk_add_test(BlockSocketTest TIER integration SOURCES integration/BlockSocketTest.cpp
                 LIBS tarvisk_test_support)
# Every library bound at start-up: lazy binding saves the vector registers on the thread's stack
# at the first call of each library function, and the password test would find there the pieces
# of the password that a register still held, which no buffer of the library keeps (README).
tarvisk_add_test(ClientScriptedTest TIER integration SOURCES integration/ClientScriptedTest.cpp
                 LIBS tarvisk_mqtt tarvisk_test_support ENV LD_BIND_NOW=1)
# MQTT 5: exact bytes against a scripted broker, and a round trip through mosquitto.
tarvisk_add_test(ClientLevel5Test TIER integration SOURCES integration/ClientLevel5Test.cpp
                 LIBS tarvisk_mqtt tarvisk_test_support)
# MQTT 5 against mosquitto: a session's expiry, the broker's reasons, properties through it, its
# Receive Maximum counted at a relay.
tarvisk_add_test(ClientLevel5SessionTest TIER integration
                 SOURCES integration/ClientLevel5SessionTest.cpp
                 LIBS tarvisk_mqtt tarvisk_test_support)
# The program's own acknowledgements, exact bytes against a scripted broker.
tarvisk_add_test(ClientAcknowledgeTest TIER integration SOURCES integration/ClientAcknowledgeTest.cpp
                 LIBS tarvisk_mqtt tarvisk_test_support)
# MQTT 5's challenge and response (AUTH), exact bytes against a scripted broker.
tarvisk_add_test(ClientAuthTest TIER integration SOURCES integration/ClientAuthTest.cpp
                 LIBS tarvisk_mqtt tarvisk_test_support)
tarvisk_add_test(ClientMosquittoTest TIER integration SOURCES integration/ClientMosquittoTest.cpp
                 LIBS tarvisk_mqtt tarvisk_test_support)

# The same real-broker cases against RabbitMQ: one process, one node for the whole suite (a node
# takes many seconds to start), so one CTest test rather than one per case.
tarvisk_add_test(ClientRabbitMQTest TIER slow WHOLE TIMEOUT 600
                 SOURCES integration/ClientMosquittoTest.cpp
                 DEFINITIONS TARVISK_RABBITMQ_CASES LIBS tarvisk_mqtt tarvisk_test_support)

# Faults with real brokers: a broker killed under a session, a link that fails under a QoS 2
# exchange, a flood of a million publications.
tarvisk_add_test(ClientFaultTest TIER integration SLOW_CASES "ClientFlood.*"
                 SOURCES integration/ClientFaultTest.cpp LIBS tarvisk_mqtt tarvisk_test_support)

# The socket over TLS: mosquitto with TLS listeners and certificates made at test time, and a TLS
# peer of the test's own.
find_package(OpenSSL 3 REQUIRED)
tarvisk_add_test(TLSSocketTest TIER integration SOURCES integration/TLSSocketTest.cpp
                 LIBS tarvisk_test_support OpenSSL::SSL)
# The client over TLS against mosquitto with TLS listeners; the vanished broker (a network of the
# test's own, root) waits out the dead-broker bound.
tarvisk_add_test(ClientTLSTest TIER integration SLOW_CASES "ClientTLSNetworkFault.*"
                 SOURCES integration/ClientTLSTest.cpp LIBS tarvisk_mqtt tarvisk_test_support)
# The client's contract explored with random calls against random brokers, for about a minute.
tarvisk_add_test(ClientContractTest TIER integration SOURCES integration/ClientContractTest.cpp
                 LIBS tarvisk_mqtt tarvisk_test_support)

# The example programs as a user builds them, for the delivery proofs: 20,000 numbered lines
# through tarvisk-pub and tarvisk-sub at QoS 1 and 2 against a mosquitto with persistence. The
# proofs run once, in the plain build; the sanitizer builds meet QoS in the contract test.
foreach(Program tarvisk-pub tarvisk-sub)
  add_executable(example-${Program} ${PROJECT_SOURCE_DIR}/examples/${Program}.cpp)
  target_link_libraries(example-${Program} PRIVATE tarvisk_mqtt tarvisk_warnings)
  set_target_properties(example-${Program} PROPERTIES OUTPUT_NAME ${Program}
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/examples)
endforeach()
if(TARVISK_SANITIZE STREQUAL "")
  tarvisk_add_test(ClientDeliveryTest TIER slow SOURCES integration/ClientDeliveryTest.cpp
                   DEFINITIONS TARVISK_EXAMPLES_DIR="${CMAKE_CURRENT_BINARY_DIR}/examples"
                   LIBS tarvisk_test_support)
  add_dependencies(ClientDeliveryTest example-tarvisk-pub example-tarvisk-sub)
  # MQTT 5 through the examples and mosquitto, with MQTT.js (tests/support/mqttjs-peer.js, from
  # tests/support/node_modules) at the other end.
  tarvisk_add_test(ExamplesLevel5Test TIER integration SOURCES integration/ExamplesLevel5Test.cpp
                   DEFINITIONS TARVISK_EXAMPLES_DIR="${CMAKE_CURRENT_BINARY_DIR}/examples"
                               TARVISK_MQTTJS_SCRIPT="${PROJECT_SOURCE_DIR}/tests/support/mqttjs-peer.js"
                   LIBS tarvisk_test_support)
  add_dependencies(ExamplesLevel5Test example-tarvisk-pub example-tarvisk-sub)
endif()
if(TARVISK_SANITIZE STREQUAL "")
  # The same against one RabbitMQ node for the whole suite, as ClientRabbitMQTest does.
  tarvisk_add_test(ClientDeliveryRabbitMQTest TIER slow WHOLE TIMEOUT 600
                   SOURCES integration/ClientDeliveryTest.cpp
                   DEFINITIONS TARVISK_EXAMPLES_DIR="${CMAKE_CURRENT_BINARY_DIR}/examples"
                               TARVISK_RABBITMQ_CASES
                   LIBS tarvisk_test_support)
  add_dependencies(ClientDeliveryRabbitMQTest example-tarvisk-pub example-tarvisk-sub)
endif()

# The send path's writer on its own, against a peer that reads nothing.
tarvisk_add_test(MQTTWriterTest TIER integration SOURCES integration/MQTTWriterTest.cpp
                 LIBS tarvisk_mqtt tarvisk_test_support)
tarvisk_add_test(WebSocketStreamTest TIER integration SOURCES integration/WebSocketStreamTest.cpp
                 LIBS tarvisk_test_support)
# The client over WebSocket against mosquitto's WebSocket listeners, plain and under TLS.
tarvisk_add_test(ClientWebSocketTest TIER integration SOURCES integration/ClientWebSocketTest.cpp
                 LIBS tarvisk_mqtt tarvisk_test_support)
# The client over WebSocket against a scripted WebSocket broker: masking over a whole session,
# frames a server must not send, refused upgrades.
tarvisk_add_test(ClientWebSocketScriptedTest TIER integration
                 SOURCES integration/ClientWebSocketScriptedTest.cpp
                 LIBS tarvisk_mqtt tarvisk_test_support)
# The client's store against mosquitto with persistence: a destroyed client's publications
# through the next one, refusals at Connect, a full disk (a small tmpfs of its own, root).
tarvisk_add_test(ClientStoreTest TIER integration SOURCES integration/ClientStoreTest.cpp
                 LIBS tarvisk_mqtt tarvisk_test_support)
# The publisher's proof by killing: tarvisk-pub --store killed five times mid-stream and started
# again, beside mosquitto_pub killed the same way, 20,000 lines at QoS 1 and 2. Once, in the plain
# build.
if(TARVISK_SANITIZE STREQUAL "")
  tarvisk_add_test(ExamplesStoreTest TIER slow SOURCES integration/ExamplesStoreTest.cpp
                   DEFINITIONS TARVISK_EXAMPLES_DIR="${CMAKE_CURRENT_BINARY_DIR}/examples"
                   LIBS tarvisk_test_support)
  add_dependencies(ExamplesStoreTest example-tarvisk-pub example-tarvisk-sub)
endif()
