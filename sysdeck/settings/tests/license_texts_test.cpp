/*
 * Checks how licence files on disk become a list and then an HTML page. A component is a directory
 * below /usr/share/licenses, and its files are named name-version. getLicenses collects them from
 * the component and its _integration and _master siblings, and getLicensesHtml renders the result.
 * Names may come from a request and texts from files, so the tests also cover refused names and
 * HTML escaping.
 */
#include "sysdeck/settings/LicenseTexts.h"
#include "sysdeck/settings/ServiceUtilities.h"
#include "common/testing/LogCapture.h"
#include "sysdeck/tests/support/TempTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace veltra::qevo {
namespace {

using veltra::testing::LogCapture;
using sysdecktest::TempTree;

// A tree with three good licence files for zlib among near misses: a name without a hyphen, an
// empty file, a directory named like a licence, a file where only components belong, and a
// component name with a dot.
struct LicenseTree {
    TempTree tree;
    ServiceUtilities utilities;
    LicenseTree() {
        tree.write("/usr/share/licenses/zlib/zlib-1.2.13", "zlib licence");
        tree.write("/usr/share/licenses/zlib/README", "not a licence");
        tree.write("/usr/share/licenses/zlib/foo-1.0", "");
        tree.makeDirectory("/usr/share/licenses/zlib/subdir-1.0");
        tree.write("/usr/share/licenses/zlib_master/zlib-extra-2.0", "extra <script>alert(1)</script> & more");
        tree.write("/usr/share/licenses/zlib_integration/zlib-int-3.1", "integration");
        tree.write("/usr/share/licenses/plain-file-1.0", "a file in the root");
        tree.makeDirectory("/usr/share/licenses/with.dot");
        tree.write("/etc/secret-1.0", "outside the tree");
        std::filesystem::create_directory_symlink(tree.path("/usr/share/licenses/zlib"),
                                                  tree.path("/usr/share/licenses/linked"));
    }
};

TEST(LicenseTexts, ComponentsAreTheDirectoriesWithAcceptableNames) {
    LicenseTree t;
    auto names = licenses::getComponentsWithLicenseInfo(t.utilities);
    std::sort(names.begin(), names.end());
    // The link to a directory counts as a component. plain-file-1.0 is missing because it is no
    // directory, with.dot because of its name.
    EXPECT_EQ(names, (std::vector<std::string>{"linked", "zlib", "zlib_integration", "zlib_master"}));
}

TEST(LicenseTexts, LicencesComeFromTheComponentThenIntegrationThenMaster) {
    LicenseTree t;
    LogCapture log;
    const auto entries = licenses::getLicenses(t.utilities, "zlib");
    // One entry from each of the three directories. README and the empty foo-1.0 are logged and
    // left out, and subdir-1.0 adds nothing.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "zlib");
    EXPECT_EQ(entries[0].version, "1.2.13");
    EXPECT_EQ(entries[0].text, "zlib licence");
    // The version starts after the last hyphen, so zlib-int-3.1 gives "zlib-int" and "3.1".
    EXPECT_EQ(entries[1].name, "zlib-int");
    EXPECT_EQ(entries[2].name, "zlib-extra");
    EXPECT_EQ(entries[2].version, "2.0");
    EXPECT_TRUE(log.contains("License file with invalid filename: README"));
    EXPECT_TRUE(log.contains("Could not read from: /usr/share/licenses/zlib/foo-1.0"));
    // The link leads to zlib's one good file, and "linked" has no _integration or _master sibling
    // to add more.
    EXPECT_EQ(licenses::getLicenses(t.utilities, "linked").size(), 1u);
}

TEST(LicenseTexts, NamesFromARequestNeverLeaveTheTree) {
    LicenseTree t;
    LogCapture log;
    // The explicit length 6 keeps the NUL and the x in the string; without it the name would end
    // as a plain, valid "zlib". The empty name passes isValidComponentName, yet must yield no
    // licences here.
    for (const std::string& name : std::vector<std::string>{"..", "../../etc", "zlib/../..", "with.dot", "", std::string("zlib\0x", 6), "a b"}) {
        EXPECT_TRUE(licenses::getLicenses(t.utilities, name).empty()) << name;
    }
    EXPECT_TRUE(log.contains("getLicenses() - Invalid component name: .."));
    EXPECT_TRUE(licenses::getLicenses(t.utilities, "missing").empty());
}

TEST(LicenseTexts, ThePageEscapesEverythingItEmbeds) {
    LicenseTree t;
    const auto entries = licenses::getLicenses(t.utilities, "zlib");
    const std::string page = licenses::getLicensesHtml("zlib", entries);
    // rfind with position 0 can match only at the very start, so this tests the page's beginning.
    EXPECT_EQ(page.rfind("<!DOCTYPE html><html><head><title>zlib licenses</title><meta charset=\"UTF-8\"></head>\n"
                         "<h1>zlib licenses</h1><p>This site contains the included software with their corresponding "
                         "license file(s) where applicable.<br/></p>\n<hr/>\n"
                         "<a href='#zlib'>zlib - 1.2.13</a><br/>\n",
                         0),
              0u);
    EXPECT_NE(page.find("<pre><code>extra &lt;script&gt;alert(1)&lt;/script&gt; &amp; more</code></pre>\n"),
              std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    // Twenty line ends for three entries: one for each link, four for each licence block, the rest
    // fixed. A line added to the layout changes this sum.
    EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 3 + 3 + 1 + 4 * 3 + 1);
    EXPECT_TRUE(page.ends_with("<hr/>\n</body></html>\n"));
    // The component name is escaped as well, and an empty list still gives a page.
    EXPECT_NE(licenses::getLicensesHtml("<b>x</b>", {}).find("<title>&lt;b&gt;x&lt;/b&gt; licenses</title>"),
              std::string::npos);
}

TEST(LicenseTexts, FixedDocumentLists) {
    const auto manuals = licenses::getManuals();
    // Stops the test here if the list is short, before manuals[1] is read.
    ASSERT_EQ(manuals.size(), 2u);
    EXPECT_EQ(manuals[1].path, "/documents/manual_en.pdf");
    EXPECT_EQ(licenses::getShortGuides()[0].title, "Kurzanleitung");
}

}  // namespace
}  // namespace veltra::qevo
