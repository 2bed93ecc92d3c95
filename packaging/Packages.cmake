# The Debian packages, one per install component: `cpack -G DEB` in the build folder. The
# monitor's Depends are found by dpkg-shlibdeps from the libraries the program links (libssl3
# among them).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvisk)
set(CPACK_PACKAGE_VENDOR "Tarvisk developers")
set(CPACK_PACKAGE_CONTACT "Tarvisk developers <tarvisk@tarvisk.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL dev)
if(TARVISK_BUILD_MONITOR)
  list(APPEND CPACK_COMPONENTS_ALL monitor)
endif()

set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_MONITOR_PACKAGE_NAME tarvisk)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_MONITOR_PACKAGE_SECTION net)
set(CPACK_COMPONENT_MONITOR_DESCRIPTION "desktop monitor for one MQTT broker
Tarvisk connects to one MQTT broker, subscribes to every topic and shows each
publication and acknowledgement in its window as it arrives. It publishes a
test message every 30 seconds to see that the broker still answers, and
writes every event with a millisecond time stamp to a dated event file.
Started from the desktop menu it keeps its files in ~/Tarvisk.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtarvisk-mqtt-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# Static archives and headers hold no program for dpkg-shlibdeps to scan: what a program built on
# them needs is named here, the C++20 standard library headers of Debian 12's compiler and
# OpenSSL's development files (the library's TLS, which such a program links).
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libstdc++-12-dev, libssl-dev (>= 3)")
set(CPACK_COMPONENT_DEV_DESCRIPTION "MQTT 3.1 and 3.1.1 client library of Tarvisk (development files)
The MQTT 3.1 and 3.1.1 client library of the Tarvisk monitor, for C++20
programs: a static, position-independent library with its headers under
include/tarvisk/, a CMake package (find_package(Tarvisk) gives
Tarvisk::mqtt), a pkg-config file (tarvisk-mqtt), two example programs,
a subscriber and a publisher, with their CMake file, and manual pages:
libtarvisk-mqtt(3), tarvisk-sub(1) and tarvisk-pub(1).")

include(CPack)
