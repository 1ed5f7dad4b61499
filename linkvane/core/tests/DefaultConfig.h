#pragma once

// The configuration file linkvane writes when it finds none, byte for byte:
// what the tests of the file and of the program's first start compare with.

namespace lvtest {

inline constexpr const char* kDefaultConfigFile =
    "{\n"
    "  \"loglevel\": \"info\",\n"
    "  \"mqttBrokerUrl\": \"tcp://127.0.0.1:2883\",\n"
    "  \"mqttInterval\": 250,\n"
    "  \"productInfo\": \"/etc/ovi/product-info.json\",\n"
    "  \"restIp\": \"127.0.0.1\",\n"
    "  \"restPort\": 8013\n"
    "}";

}  // namespace lvtest
