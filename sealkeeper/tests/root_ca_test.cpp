// The root CA and its CRL: what is generated, when it is made again, and what
// the holders give out.

#include "sealkeeper/tests/CaTestSupport.h"

#include <sys/stat.h>

namespace sktest {
namespace {

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(RootCa, FirstRunMakesKeyCertificateAndCrlOnceWithOneNotice) {
    CaWorld world("root-first");
    Impl& ca = world.make();
    ASSERT_FALSE(ca.RenewIfNecessary());

    const auto cert = world.caFile("rootca.crt");
    const auto key = world.caFile("rootca.pkey");
    const auto crl = world.caFile("rootca.crl");
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_NE(readFile(key).find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(world.norix.notices(), std::vector<std::string>{"new"});

    const Shell text = sh("openssl x509 -noout -text -in " + q(cert));
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("Issuer: C = DE, ST = Harlen-Sodmark, L = Lindmarsch, O = Veltra GmbH, "
                               "OU = QEVO self signed root ca, CN = gateway-one"),
              std::string::npos)
        << text.output;
    EXPECT_NE(text.output.find("Subject: C = DE, ST = Harlen-Sodmark, L = Lindmarsch, O = Veltra GmbH, "
                               "OU = QEVO self signed root ca, CN = gateway-one"),
              std::string::npos);
    EXPECT_NE(text.output.find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_NE(text.output.find("CA:TRUE"), std::string::npos);
    EXPECT_EQ(text.output.find("pathlen"), std::string::npos);
    EXPECT_NE(text.output.find("Digital Signature, Certificate Sign, CRL Sign"), std::string::npos);
    EXPECT_NE(text.output.find("TLS Web Client Authentication, TLS Web Server Authentication"), std::string::npos);
    EXPECT_NE(text.output.find("sha256WithRSAEncryption"), std::string::npos);

    // Subject key identifier: SHA-1 over the DER of the whole SubjectPublicKeyInfo.
    const Shell ski = sh("openssl x509 -noout -ext subjectKeyIdentifier -in " + q(cert) +
                         " | tail -1 | tr -d ' :\\n' | tr A-F a-f");
    const Shell spki = sh("openssl x509 -noout -pubkey -in " + q(cert) +
                          " | openssl pkey -pubin -outform DER | openssl dgst -sha1 -r | cut -d' ' -f1");
    ASSERT_EQ(spki.output.size(), 41u) << spki.output;
    EXPECT_EQ(ski.output, spki.output.substr(0, 40));

    // One calendar year of validity from the moment of generation.
    const Shell dates = sh("openssl x509 -noout -startdate -enddate -dateopt iso_8601 -in " + q(cert));
    const auto start = dates.output.find("notBefore=") + 10;
    const auto end = dates.output.find("notAfter=") + 9;
    const int startYear = std::stoi(dates.output.substr(start, 4));
    EXPECT_EQ(std::stoi(dates.output.substr(end, 4)), startYear + 1) << dates.output;
    EXPECT_EQ(dates.output.substr(start + 4, 15), dates.output.substr(end + 4, 15)) << dates.output;

    const Shell crlCheck = sh("openssl crl -noout -text -CAfile " + q(cert) + " -verify -in " + q(crl));
    ASSERT_EQ(crlCheck.status, 0) << crlCheck.output;
    EXPECT_NE(crlCheck.output.find("verify OK"), std::string::npos);
    EXPECT_NE(crlCheck.output.find("No Revoked Certificates"), std::string::npos);
    EXPECT_NE(crlCheck.output.find("X509v3 CRL Number"), std::string::npos);
    EXPECT_NE(crlCheck.output.find("Version 2"), std::string::npos);

    // Both holders are filled with the files as they are.
    EXPECT_EQ(world.config.rootCert->GetRaw(), readFile(cert));
    EXPECT_EQ(world.config.crl->GetPEM(), readFile(crl));

    // A second run changes nothing.
    const std::string before = readFile(cert) + readFile(key) + readFile(crl);
    ASSERT_FALSE(ca.RenewIfNecessary());
    EXPECT_EQ(readFile(cert) + readFile(key) + readFile(crl), before);
    EXPECT_EQ(world.norix.notices().size(), 1u);
    EXPECT_FALSE(fs::exists(world.caFile("rootca.crt.new")));
}

TEST(RootCa, MissingCrlReissuesTheOldRootWithAKeyIdentifierAndKeepsItsSerial) {
    CaWorld world("root-reissue");
    fs::create_directories(world.root / "ca");
    const auto cert = world.caFile("rootca.crt");
    const auto key = world.caFile("rootca.pkey");
    const Shell made = sh("openssl genrsa -traditional -out " + q(key) + " 2048 && openssl req -x509 -new -key " +
                          q(key) + " -days 100 -subj '/C=DE/ST=Harlen-Sodmark/L=Lindmarsch/O=Veltra GmbH/"
                          "OU=QEVO self signed root ca/CN=gateway-one' -addext subjectKeyIdentifier=none "
                          "-addext authorityKeyIdentifier=none -out " + q(cert));
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_EQ(sh("openssl x509 -noout -ext subjectKeyIdentifier -in " + q(cert)).output.find("Identifier"),
              std::string::npos);
    const std::string serial = sh("openssl x509 -noout -serial -subject -dates -in " + q(cert)).output;

    Impl& ca = world.make();
    ASSERT_FALSE(ca.RenewIfNecessary());
    EXPECT_EQ(sh("openssl x509 -noout -serial -subject -dates -in " + q(cert)).output, serial);
    EXPECT_NE(sh("openssl x509 -noout -ext subjectKeyIdentifier -in " + q(cert)).output.find("Identifier"),
              std::string::npos);
    const Shell crlCheck = sh("openssl crl -noout -CAfile " + q(cert) + " -verify -in " + q(world.caFile("rootca.crl")));
    EXPECT_EQ(crlCheck.status, 0) << crlCheck.output;
    EXPECT_TRUE(world.norix.notices().empty());
}

TEST(RootCa, HostNameChangeOrMissingKeyMakesANewRootWithANotice) {
    CaWorld world("root-remake");
    Impl& ca = world.make();
    ASSERT_FALSE(ca.RenewIfNecessary());
    const auto cert = world.caFile("rootca.crt");
    const std::string firstSerial = sh("openssl x509 -noout -serial -in '" + cert.string() + "'").output;

    world.os.setHostname("gateway-two");
    ASSERT_FALSE(ca.RenewIfNecessary());
    EXPECT_NE(sh("openssl x509 -noout -subject -in '" + cert.string() + "'").output.find("CN = gateway-two"),
              std::string::npos);
    const std::string secondSerial = sh("openssl x509 -noout -serial -in '" + cert.string() + "'").output;
    EXPECT_NE(secondSerial, firstSerial);
    EXPECT_EQ(sh("openssl crl -noout -CAfile '" + cert.string() + "' -verify -in '" +
                 world.caFile("rootca.crl").string() + "'").status, 0);
    WebViewRootCertificate view;
    ASSERT_FALSE(world.config.rootCert->GetWebView(view));
    EXPECT_EQ(view.commonName, "gateway-two");

    fs::remove(world.caFile("rootca.pkey"));
    ASSERT_FALSE(ca.RenewIfNecessary());
    EXPECT_NE(sh("openssl x509 -noout -serial -in '" + cert.string() + "'").output, secondSerial);
    EXPECT_EQ(world.norix.notices(), (std::vector<std::string>{"new", "new", "new"}));
}

TEST(RootCa, FailedGenerationLeavesTheOldCaByteForByte) {
    CaWorld world("root-keep");
    Impl& ca = world.make();
    ASSERT_FALSE(ca.RenewIfNecessary());
    const auto files = {world.caFile("rootca.crt"), world.caFile("rootca.pkey"), world.caFile("rootca.crl")};
    std::string before;
    for (const auto& f : files) before += readFile(f);

    // The host name changes, so a new root is due, but the disk is full when the certificate is written.
    world.os.setHostname("gateway-two");
    world.os.failWritesEndingIn("rootca.crt.new");
    EXPECT_TRUE(ca.RenewIfNecessary());
    std::string after;
    for (const auto& f : files) after += readFile(f);
    EXPECT_EQ(after, before);
    EXPECT_EQ(modeOf(world.caFile("rootca.pkey")), 0600u);

    // Once the disk has room the next run makes the new root.
    world.os.failWritesEndingIn("");
    EXPECT_FALSE(ca.RenewIfNecessary());
    EXPECT_NE(sh("openssl x509 -noout -subject -in '" + world.caFile("rootca.crt").string() + "'")
                  .output.find("CN = gateway-two"),
              std::string::npos);
}

TEST(RootCa, CrlFileHoldingACertificateFailsTheRun) {
    CaWorld world("root-badcrl");
    Impl& ca = world.make();
    ASSERT_FALSE(ca.RenewIfNecessary());
    fs::copy_file(world.caFile("rootca.crt"), world.caFile("rootca.crl"), fs::copy_options::overwrite_existing);
    EXPECT_TRUE(ca.RenewIfNecessary());
    EXPECT_FALSE(ca.IsRenewing());
}

TEST(RootCa, HoldersBeforeAndAfterLoading) {
    CaWorld world("root-view");
    WebViewRootCertificate view;
    const Error empty = world.config.rootCert->GetWebView(view);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "no root certificate");
    EXPECT_TRUE(world.config.crl->GetDER().empty());

    Impl& ca = world.make();
    ASSERT_FALSE(ca.RenewIfNecessary());
    ASSERT_FALSE(world.config.rootCert->GetWebView(view));
    EXPECT_EQ(view.organization, std::vector<std::string>{"Veltra GmbH"});
    EXPECT_EQ(view.organizationalUnit, std::vector<std::string>{"QEVO self signed root ca"});
    EXPECT_EQ(view.country, std::vector<std::string>{"DE"});
    EXPECT_EQ(view.province, std::vector<std::string>{"Harlen-Sodmark"});
    EXPECT_EQ(view.locality, std::vector<std::string>{"Lindmarsch"});
    EXPECT_FALSE(view.dnsNames.has_value());
    EXPECT_EQ(view.signatureAlgorithm, "SHA256-RSA");
    EXPECT_EQ(view.signature.size(), 512u);
    EXPECT_EQ(view.signature.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(view.notBefore.size(), std::string("2024-10-16 06:06:27 +0000 UTC").size()) << view.notBefore;
    EXPECT_EQ(view.notBefore.substr(19), " +0000 UTC");

    const std::string der = world.config.crl->GetDER();
    writeFile(world.root / "crl.der", der);
    EXPECT_EQ(sh("openssl crl -noout -inform DER -in '" + (world.root / "crl.der").string() + "'").status, 0);
}

}  // namespace
}  // namespace sktest
