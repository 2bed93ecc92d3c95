tarvisk_add_test(ThreadTest TIER unit SOURCES unit/ThreadTest.cpp LIBS tarvisk_test_support)
