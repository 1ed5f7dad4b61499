# Third-party libraries, all from Debian 12 packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(EXPAT REQUIRED)
find_package(date REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
# Paho must be found once, at the top level: its config file defines imported targets globally.
find_package(PahoMqttCpp REQUIRED)
# cpp-httplib: only as an HTTP client in tests.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Boost.Beast (headers only): the HTTP request parser under common/http.
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.4)
pkg_check_modules(GPIOD REQUIRED IMPORTED_TARGET libgpiod)

if(LV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(LV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
