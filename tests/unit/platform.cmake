tarvisk_add_test(tarvisk_platform_tests
  SOURCES unit/ThreadTest.cpp unit/BlockSocketTest.cpp
  LIBS tarvisk_test_support)
