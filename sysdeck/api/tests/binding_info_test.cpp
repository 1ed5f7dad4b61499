/*
 * Checks a table of address texts against parseBindingInfo: which ones are accepted, what host and
 * port come out, and that refused texts leave both outputs alone.
 */
#include "sysdeck/api/BindingInfo.h"

#include <gtest/gtest.h>

namespace veltra::qevo {
namespace {

TEST(BindingInfo, AcceptsOnlyADottedAddressAndAPort) {
    struct Case {
        std::string text;
        bool ok;
        std::string host;
        std::uint16_t port;
    };
    // Ports run from 1 to 65535 without a leading zero; 65536 would wrap to 0 in 16 bits. The
    // address needs four plain numbers, so names, short forms and surrounding whitespace are
    // refused.
    for (const Case& c : std::vector<Case>{
             {"0.0.0.0:8080", true, "0.0.0.0", 8080},
             {"127.0.0.1:8011", true, "127.0.0.1", 8011},
             {"192.168.1.10:65535", true, "192.168.1.10", 65535},
             {"10.0.0.1:1", true, "10.0.0.1", 1},
             {"192.168.1.10:65536", false, "", 0},
             {"192.168.1.10:0", false, "", 0},
             {"192.168.1.10:08011", false, "", 0},
             {"256.1.1.1:80", false, "", 0},
             {"1.2.3.4.:80", false, "", 0},
             {"localhost:8011", false, "", 0},
             {"1.2.3.4", false, "", 0},
             {"1234:80", false, "", 0},       // would read as the address 0.0.4.210
             {"10.0.01:80", false, "", 0},
             {"01.2.3.4:80", false, "", 0},
             {" 1.2.3.4:80", false, "", 0},
             {"1.2.3.4:80 ", false, "", 0},
             {"1.2.3.4:80\n", false, "", 0},
             {"", false, "", 0},
         }) {
        // Start values that no case yields, so a write on a refused text shows up.
        std::string host = "untouched";
        std::uint16_t port = 4242;
        EXPECT_EQ(parseBindingInfo(c.text, host, port), c.ok) << c.text;
        EXPECT_EQ(host, c.ok ? c.host : "untouched") << c.text;
        EXPECT_EQ(port, c.ok ? c.port : 4242) << c.text;
    }
}

}  // namespace
}  // namespace veltra::qevo
