tarvisk_add_test(ThreadTest TIER unit SOURCES unit/ThreadTest.cpp LIBS tarvisk_test_support)
tarvisk_add_test(BlockSocketTest TIER unit SOURCES unit/BlockSocketTest.cpp LIBS tarvisk_test_support)
