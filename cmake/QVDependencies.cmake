# Every library the gateway is built from. All come from Debian packages;
# Crypto++ and libuv ship no CMake configuration and are found with pkg-config.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
pkg_check_modules(LIBUV REQUIRED IMPORTED_TARGET libuv)

find_package(Threads REQUIRED)
find_package(Protobuf 3.21 REQUIRED)
find_package(CURL REQUIRED)
find_package(Snappy REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url system)
find_package(nlohmann_json 3 REQUIRED)
find_package(tinyxml2 REQUIRED)
find_package(gflags REQUIRED)
find_package(glog REQUIRED)
find_package(fmt REQUIRED)
