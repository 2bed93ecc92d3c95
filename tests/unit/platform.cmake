tarvisk_add_test(ThreadTest TIER unit SOURCES unit/ThreadTest.cpp LIBS tarvisk_test_support)
tarvisk_add_test(WebSocketHandshakeTest TIER unit SOURCES unit/WebSocketHandshakeTest.cpp
                 LIBS tarvisk_platform)
tarvisk_add_test(WebSocketFrameTest TIER unit SOURCES unit/WebSocketFrameTest.cpp
                 LIBS tarvisk_platform)
