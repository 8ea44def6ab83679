/*
 * Runs InfoUtil against an Application.prefs file in a temporary home: defaults, reading by type,
 * saving, one-time settings and the generated certificate. A test writes the file, makes its own
 * InfoUtil and then compares the getters' answers with the text on disk. A second InfoUtil stands
 * for a restarted process, since an object that has already loaded the file doesn't notice a plain
 * rewrite. Certificates are checked from outside with the openssl command, so these tests need it
 * and a date command that understands -d.
 */
#include "Server/Core/Settings/InfoUtil.h"
#include "TemporaryHome.h"
#include "tests/support/CommandOutput.h"

#include <Poco/DigestEngine.h>
#include <Poco/SHA1Engine.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using Ombrik::Talveen::Core::InfoUtil;

namespace {

std::string text(const Ombrik::Foundation::String& s)
{
    return s.c_str();
}

// The digest as 40 lower-case hex digits, the form in which the public and remote ids and the
// certificate hash are compared.
std::string sha1(const std::string& bytes)
{
    Poco::SHA1Engine engine;
    engine.update(bytes.data(), bytes.size());
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Error output is dropped, so a command that fails before printing anything gives an empty string.
// The pass phrase check relies on that.
std::string output(const std::string& command)
{
    return Ombrik::TestSupport::commandOutput(command + " 2>/dev/null");
}

class ApplicationInfoTest : public ::testing::Test
{
protected:
    // Replaces the whole file. The members are written as they are, without braces around them,
    // and the temporary stream is closed at the end of the statement, so the text is on disk when
    // this returns.
    void writePrefs(const std::string& members)
    {
        std::filesystem::create_directories(home.dataFolder());
        std::ofstream(prefsPath()) << members;
    }
    std::string prefsPath() const { return home.dataFolder() + "Application.prefs"; }
    std::string prefs() const { return readFile(prefsPath()); }

    SettingsTests::TemporaryHome home;
};

TEST_F(ApplicationInfoTest, EmptyDataFolderAnswersDefaultsAndStoresTheServerIdOnFirstUse)
{
    std::filesystem::create_directories(home.dataFolder());
    InfoUtil info;
    EXPECT_TRUE(info.isExternalAccessEnabled());
    EXPECT_TRUE(info.isPortMappingEnabled());
    EXPECT_FALSE(info.useCustomInitialPort());
    EXPECT_FALSE(info.isMissingCodecReportDisabled());
    EXPECT_EQ(45633, info.initialPort());
    EXPECT_EQ("", text(info.serverPin()));
    EXPECT_EQ("PlumTigerSwallow", text(info.projectName()));
    // Reading settings must not create the file. Only the ids asked for below do, because a server
    // id has to stay the same once it was given out.
    EXPECT_FALSE(std::filesystem::exists(prefsPath()));

    // The public id is asked for first on purpose: it is derived from the server id, which
    // therefore has to be made and stored by this call. The id read next must be the same one, 36
    // characters long like a UUID: 32 hex digits and 4 hyphens.
    const std::string publicId = text(info.publicServerId());
    const std::string serverId = text(info.serverId());
    EXPECT_EQ(36u, serverId.size());
    EXPECT_EQ(sha1(serverId + "-public"), publicId);
    EXPECT_EQ(sha1(serverId + "-private"), text(info.remoteServerId()));
    EXPECT_NE(std::string::npos, prefs().find("\"ServerId\""));
    EXPECT_NE(std::string::npos, prefs().find(serverId));

    // A new process reads the same id back.
    InfoUtil again;
    EXPECT_EQ(publicId, text(again.publicServerId()));
}

TEST_F(ApplicationInfoTest, StoredValuesAreReadByKind)
{
    // Each value tests one rule. The port 50000.5 is rounded to 50001. The text "true" counts as
    // false although the default is true, so a value of the wrong type doesn't fall back to the
    // default.
    writePrefs("\"ServerId\": \"\",\n\"ServerPasswordSalt\": \"\",\n"
               "\"RegeneratedRemoteServerId\": \"0123456789012345678901234567890123456789\",\n"
               "\"InitialPort\": 50000.5,\n\"UseCustomInitialPort\": true,\n\"ExternalAccess\": \"true\",\n"
               "\"PortMapping\": false,\n\"PrivateKeyPassphrase\": \"OtherPhrase\"\n");
    InfoUtil info;
    EXPECT_EQ(50001, info.initialPort());
    EXPECT_FALSE(info.isExternalAccessEnabled()); // a string, not a boolean
    EXPECT_FALSE(info.isPortMappingEnabled());
    EXPECT_EQ("OtherPhrase", text(info.projectName()));
    EXPECT_EQ("0123456789012345678901234567890123456789", text(info.remoteServerId()));
    const std::string serverId = text(info.serverId());
    EXPECT_EQ(36u, serverId.size()); // an empty id is made anew
    EXPECT_EQ(sha1(serverId + "-public"), text(info.publicServerId()));

    // A present but empty salt is kept; after a reset a new one is made.
    EXPECT_EQ("", text(info.serverPasswordSalt()));
    // The new salt must differ from the empty one by being 36 characters long, and the second read
    // must return it again instead of making another.
    info.resetServerPasswordSalt();
    const std::string salt = text(info.serverPasswordSalt());
    EXPECT_EQ(36u, salt.size());
    EXPECT_EQ(salt, text(info.serverPasswordSalt()));

    info.regenerateRemoteServerId();
    const std::string remote = text(info.remoteServerId());
    EXPECT_EQ(40u, remote.size());
    EXPECT_NE("0123456789012345678901234567890123456789", remote);

    // The port as text gives 0, neither 50000 nor the default 45633. A new InfoUtil is needed, as
    // the first one has its settings loaded already.
    writePrefs("\"InitialPort\": \"50000\",\n\"UseCustomInitialPort\": true\n");
    InfoUtil textPort;
    EXPECT_EQ(0, textPort.initialPort());
}

TEST_F(ApplicationInfoTest, ByteOrderMarkKeepsSettingsAndIdentity)
{
    // The first three bytes are the UTF-8 byte order mark. If it made the file unreadable, the
    // server would take a new id and salt, and the port would fall back to 45633.
    writePrefs("\xEF\xBB\xBF\"InitialPort\" : 50000,\n\"UseCustomInitialPort\" : true,\n"
               "\"ServerId\" : \"6f1c2a9e-0000-4000-8000-000000000001\",\n\"ServerPasswordSalt\" : \"salt\"\n");
    InfoUtil info;
    EXPECT_EQ(50000, info.initialPort());
    EXPECT_EQ("6f1c2a9e-0000-4000-8000-000000000001", text(info.serverId()));
    EXPECT_EQ("salt", text(info.serverPasswordSalt()));
    // The folder must hold this one file and nothing else, so a copy under any other name would
    // fail the comparison.
    EXPECT_EQ(std::vector<std::string>{"Application.prefs"}, [this] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(home.dataFolder()))
            names.push_back(entry.path().filename().string());
        return names;
    }()) << "nothing was kept aside as unreadable";
}

TEST_F(ApplicationInfoTest, SettersWriteOnlyChanges)
{
    writePrefs("\"InitialPort\": 50000\n");
    InfoUtil info;
    // The stored 50000 doesn't count while "UseCustomInitialPort" is absent, so 45633 is no
    // change. The next three calls also set what already applies, and the file must keep its exact
    // text.
    info.setCustomInitialPort(45633); // the port in effect: nothing stored
    info.setExternalAccessEnabled(true);
    info.setPortMappingEnabled(true);
    info.setUseCustomInitialPort(false);
    EXPECT_EQ("\"InitialPort\": 50000\n", prefs());

    int republished = 0;
    // The handler belongs to the class and not to info, and it refers to a local counter. It has
    // to be taken out before the test ends, or a later PIN change would call into a dead variable.
    InfoUtil::setServerPinChangedHandler([&] { ++republished; });
    info.setServerPin("");
    EXPECT_EQ(0, republished);
    info.setServerPin("1234");
    EXPECT_EQ(1, republished);
    info.setServerPin("1234");
    EXPECT_EQ(1, republished);
    InfoUtil::setServerPinChangedHandler(nullptr);

    // The number and the switch are separate settings; the reread port is 50001 because both are
    // set.
    info.setCustomInitialPort(50001);
    info.setUseCustomInitialPort(true);
    info.setExternalAccessEnabled(false);
    info.setMissingCodecReportDisabled(false); // always written

    InfoUtil reread;
    EXPECT_EQ("1234", text(reread.serverPin()));
    EXPECT_EQ(50001, reread.initialPort());
    EXPECT_FALSE(reread.isExternalAccessEnabled());
    EXPECT_NE(std::string::npos, prefs().find("DisableMissingCodecReport"));
}

TEST_F(ApplicationInfoTest, TakenSettingsAreRemovedWithTheNextSave)
{
    InfoUtil info;
    // Starts as true so that the check below proves the call sets it to false, and doesn't just
    // leave it alone.
    bool found = true;
    EXPECT_EQ("", text(info.takeX264SettingsOverride(found)));
    EXPECT_FALSE(found);

    writePrefs("\"x264SettingsOverride\": \"bframes=2\",\n\"DisableCellularStream\": true\n");
    // takeX264SettingsOverride reloads the file that was written after the first read.
    EXPECT_EQ("bframes=2", text(info.takeX264SettingsOverride(found)));
    EXPECT_TRUE(found);
    EXPECT_TRUE(info.takeDisableCellularStream(found));
    EXPECT_TRUE(found);
    // A taken value is gone from memory at once, so the second take finds nothing. The file still
    // has the text until some setter saves, which setServerPin does below.
    EXPECT_FALSE(info.takeDisableCellularStream(found));
    EXPECT_FALSE(found);
    EXPECT_NE(std::string::npos, prefs().find("x264SettingsOverride"));
    info.setServerPin("1");
    EXPECT_EQ(std::string::npos, prefs().find("x264SettingsOverride"));
    EXPECT_EQ(std::string::npos, prefs().find("DisableCellularStream"));
}

TEST_F(ApplicationInfoTest, CertificateIsMadeOnceAndHashedFromItsDerBytes)
{
    InfoUtil info;
    Ombrik::Foundation::String certificate;
    Ombrik::Foundation::String key;
    // Two first callers at once make one consistent pair.
    Ombrik::Foundation::String otherCertificate;
    Ombrik::Foundation::String otherKey;
    bool otherResult = false;
    // The thread writes its own strings and otherResult, which may be read only after join(). Both
    // calls race to generate the files; if each made its own pair, a certificate could end up
    // beside the other's key.
    std::thread other([&] { otherResult = info.certificatePaths(otherCertificate, otherKey); });
    ASSERT_TRUE(info.certificatePaths(certificate, key));
    other.join();
    EXPECT_TRUE(otherResult);
    EXPECT_EQ(text(certificate), text(otherCertificate));
    EXPECT_EQ(home.dataFolder() + "Data/Certificate/cert.pem", text(certificate));
    EXPECT_EQ(home.dataFolder() + "Data/Certificate/key.pem", text(key));

    for (const std::string& path : {text(certificate), text(key)})
    {
        struct stat status;
        ASSERT_EQ(0, ::stat(path.c_str(), &status));
        // The mask leaves the permission bits: only the owner may read and write the files, the
        // private key above all.
        EXPECT_EQ(0600u, status.st_mode & 0777) << path;
    }

    const std::string quotedCertificate = "'" + text(certificate) + "'";
    const std::string quotedKey = "'" + text(key) + "'";
    const std::string dump = output("openssl x509 -noout -text -in " + quotedCertificate);
    EXPECT_NE(std::string::npos, dump.find("Version: 1 (0x0)"));
    EXPECT_NE(std::string::npos, dump.find("Serial Number: 1 (0x1)"));
    EXPECT_NE(std::string::npos, dump.find("Issuer: C = CA, O = Ombrik, CN = localhost"));
    EXPECT_NE(std::string::npos, dump.find("Subject: C = CA, O = Ombrik, CN = localhost"));
    EXPECT_NE(std::string::npos, dump.find("sha1WithRSAEncryption"));
    EXPECT_NE(std::string::npos, dump.find("Public-Key: (4096 bit)"));
    EXPECT_EQ(std::string::npos, dump.find("X509v3 extensions"));
    // openssl prints "notAfter=" or "notBefore=" before the date, 9 or 10 characters, and a line
    // end after it, which the extra 1 cuts off. date then turns the rest into seconds.
    const auto epoch = [&](const char* which, std::size_t prefix) {
        const std::string line = output(std::string("openssl x509 -noout -") + which + " -in " + quotedCertificate);
        return std::stoll(output("date -u -d '" + line.substr(prefix, line.size() - prefix - 1) + "' +%s"));
    };
    // 3650 days of 86400 seconds.
    EXPECT_EQ(315360000LL, epoch("enddate", 9) - epoch("startdate", 10));

    // The key opens only with the pass phrase and belongs to the certificate.
    EXPECT_EQ("", output("openssl pkey -passin pass:wrong -in " + quotedKey));
    const std::string publicKey = output("openssl pkey -pubout -passin pass:PlumTigerSwallow -in " + quotedKey);
    EXPECT_NE(std::string::npos, publicKey.find("BEGIN PUBLIC KEY"));
    // Both commands print the public key in the same PEM form, so equal text means that key and
    // certificate are a pair.
    EXPECT_EQ(output("openssl x509 -noout -pubkey -in " + quotedCertificate), publicKey);

    const std::string der = output("openssl x509 -outform DER -in " + quotedCertificate);
    ASSERT_FALSE(der.empty());
    const std::string hash = text(info.certificateHash());
    // The hash covers the DER bytes and one tab after them, so it differs from the certificate's
    // usual SHA-1 fingerprint, as the next check shows.
    EXPECT_EQ(sha1(der + '\x09'), hash);
    EXPECT_NE(sha1(der), hash);
    const std::string token = text(info.verificationToken());
    EXPECT_EQ(40u, token.size());
    EXPECT_EQ(std::string::npos, token.find_first_not_of("0123456789abcdef"));

    // Usable files are kept.
    Ombrik::Foundation::String again;
    ASSERT_TRUE(info.certificatePaths(again, key));
    EXPECT_EQ(der, output("openssl x509 -outform DER -in " + quotedCertificate));

    // A certificate of 100 bytes is accepted, one of 99 replaced.
    std::ofstream(text(certificate), std::ios::trunc) << std::string(100, 'x');
    ASSERT_TRUE(info.certificatePaths(again, key));
    EXPECT_EQ(100u, std::filesystem::file_size(text(certificate)));
    std::ofstream(text(certificate), std::ios::trunc) << std::string(99, 'x');
    ASSERT_TRUE(info.certificatePaths(again, key));
    EXPECT_NE(std::string::npos, readFile(text(certificate)).find("BEGIN CERTIFICATE"));
}

TEST_F(ApplicationInfoTest, FailedGenerationIsReported)
{
    // A file where the certificate folder should be made.
    std::filesystem::create_directories(home.dataFolder());
    std::ofstream(home.dataFolder() + "Data") << "not a folder";
    InfoUtil info;
    Ombrik::Foundation::String certificate;
    Ombrik::Foundation::String key;
    // The paths are filled in and stored although the files could not be made, so a caller has to
    // look at the result and not at the strings. The hash is then the word "invalid" and not an
    // empty text.
    EXPECT_FALSE(info.certificatePaths(certificate, key));
    EXPECT_EQ(home.dataFolder() + "Data/Certificate/key.pem", text(key));
    EXPECT_NE(std::string::npos, prefs().find("PrivateKeyPath"));
    EXPECT_EQ("invalid", text(info.certificateHash()));
}

} // namespace
