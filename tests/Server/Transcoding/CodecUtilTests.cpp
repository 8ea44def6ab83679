/*
 * Checks CodecUtil's answers about hardware transcoding, the VLC plugin and missing codecs by what
 * they leave behind: return values, recorded log entries, the marker file and the items in
 * ManagerState. CodecUtil is one instance per process, so the fixture resets its checks around
 * each test and empties the log sink first. The hardware tests run either without a replacement
 * Media SDK or with a table of fake functions whose answers are set through namespace variables.
 * Each test then reads the sink with take(), which also clears it for the next step.
 */
#include "Server/Transcoding/CodecUtil.h"

#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/State/ManagerState.h"
#include "Server/Transcoding/Plugins/VLC/Instance.h"
#include "Server/Transcoding/Plugins/VLC/SharedLibraryManager.h"
#include "TranscodingHome.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

using namespace Ombrik::Talveen;
using Transcoding::CodecUtil;

namespace {

// Each test starts with the checks of a fresh process and its own HOME, and leaves the checks
// so for the tests after it.
class CodecUtilTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CodecUtil::resetChecksForTesting();
        sink = &TranscodingTests::recordingSink("transcoding.codecUtil");
        sink->take();
    }
    void TearDown() override
    {
        // A failed ASSERT returns from the test body at once, so a test may not reach its own call
        // that puts the table back; this one covers that case.
        CodecUtil::setMediaSdkForTesting(nullptr);
        CodecUtil::resetChecksForTesting();
    }

    // The path is joined without a separator, so dataFolder() has to end with one.
    std::string marker() const { return home.dataFolder() + "Data/QuickSyncCheckInProgress"; }
    // Returns a copy made under the state's mutex, so callers can read it without the lock. A name
    // that is not there gives a default entry.
    Model::ManagerState::ValueEntry item(const char* name)
    {
        Model::ManagerState& state = Model::ManagerState::instance();
        Poco::Mutex::ScopedLock lock(state.mutex);
        Model::ManagerState::ValueEntry none;
        return state.items.get(name, none);
    }

    TranscodingTests::TranscodingHome home;
    TranscodingTests::RecordingSink* sink = nullptr;
};

TEST_F(CodecUtilTest, NoHardwareThroughTheMediaSdk)
{
    CodecUtil& codecs = CodecUtil::instance();
    EXPECT_FALSE(codecs.hardwareAcceleratedTranscodingAvailable());
    // A check that ran to its end leaves no marker. Only one that died midway does, which is what
    // the crash test below imitates.
    EXPECT_FALSE(std::filesystem::exists(marker()));
    const auto logged = sink->take();
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ(4, logged[0].first);
    EXPECT_EQ("Intel QuickSync hardware is not available", logged[0].second);

    // Asked again within the minute: checked, not logged.
    EXPECT_FALSE(codecs.hardwareAcceleratedTranscodingAvailable());
    EXPECT_TRUE(sink->take().empty());
    // The argument true brings the message again although the minute has not passed.
    EXPECT_FALSE(codecs.hardwareAcceleratedTranscodingAvailableInternal(true));
    EXPECT_EQ(1u, sink->take().size());
}

// A Media SDK that opens a session and answers as the case says.
namespace FakeSdk {

// The table holds plain function pointers with no context argument, so the fakes take their
// answers from these variables. They keep their values between cases, and each case must set all
// that it depends on.
mfxStatus versionStatus = MFX_ERR_NONE;
mfxVersion version{};
mfxStatus queryStatus = MFX_ERR_NONE;
// Raised by init and lowered by close: above zero after a check means a leaked session, below zero
// one closed twice.
int openSessions = 0;
// Only its address is used, as a session handle that is not null.
int sessionToken = 0;

mfxStatus init(mfxIMPL, mfxVersion*, mfxSession* session)
{
    *session = reinterpret_cast<mfxSession>(&sessionToken);
    ++openSessions;
    return MFX_ERR_NONE;
}
mfxStatus queryVersion(mfxSession, mfxVersion* answer)
{
    // On failure the caller's version stays as it was.
    if (versionStatus == MFX_ERR_NONE)
        *answer = version;
    return versionStatus;
}
mfxStatus encodeQuery(mfxSession, mfxVideoParam*, mfxVideoParam*)
{
    return queryStatus;
}
mfxStatus encodeClose(mfxSession)
{
    return MFX_ERR_NONE;
}
mfxStatus close(mfxSession)
{
    --openSessions;
    return MFX_ERR_NONE;
}

// The check's calls only; the table's others stay null.
const CodecUtil::MediaSdk calls = [] {
    // A check that starts to call another entry of the table would jump through a null pointer, so
    // its fake has to be added here.
    CodecUtil::MediaSdk table{};
    table.init = &init;
    table.queryVersion = &queryVersion;
    table.encodeQuery = &encodeQuery;
    table.encodeClose = &encodeClose;
    table.close = &close;
    return table;
}();

} // namespace FakeSdk

TEST_F(CodecUtilTest, MediaSdkAnswersDecideTheCheck)
{
    const struct
    {
        mfxStatus versionStatus;
        mfxU16 major, minor;
        mfxStatus queryStatus;
        bool available;
        const char* logged;
    } cases[] = {
        {MFX_ERR_UNSUPPORTED, 0, 0, MFX_ERR_NONE, false,
         "Intel QuickSync is present, but its API version could not be queried: -3"},
        {MFX_ERR_NONE, 1, 3, MFX_ERR_NONE, false,
         "Intel QuickSync is present, but old version (1.3). Please update Intel Graphics Drivers."},
        {MFX_ERR_NONE, 1, 4, MFX_ERR_NONE, true, "Intel Quick Sync seems to be supported - HW API version: 1.4"},
        {MFX_ERR_NONE, 2, 0, MFX_ERR_NONE, true, "Intel Quick Sync seems to be supported - HW API version: 2.0"},
        {MFX_ERR_NONE, 1, 19, MFX_WRN_PARTIAL_ACCELERATION, false,
         "Intel QuickSync is present, but hardware encoder is not available. Maybe external GPU is active and "
         "internal GPU does not support DirectX 11?"},
        {MFX_ERR_NONE, 1, 19, MFX_WRN_VALUE_NOT_CHANGED, true,
         "Intel Quick Sync seems to be supported - HW API version: 1.19"},
        {MFX_ERR_NONE, 1, 19, MFX_ERR_UNSUPPORTED, false,
         "Intel QuickSync is present, but encoder could not query video parameters: -3"},
    };
    CodecUtil::setMediaSdkForTesting(&FakeSdk::calls);
    for (const auto& c : cases)
    {
        FakeSdk::versionStatus = c.versionStatus;
        FakeSdk::version.Major = c.major;
        FakeSdk::version.Minor = c.minor;
        FakeSdk::queryStatus = c.queryStatus;
        // Passing true makes every round log; otherwise the limit of one message a minute would
        // leave later cases with an empty sink.
        EXPECT_EQ(c.available, CodecUtil::instance().hardwareAcceleratedTranscodingAvailableInternal(true)) << c.logged;
        const auto logged = sink->take();
        ASSERT_EQ(1u, logged.size()) << c.logged;
        EXPECT_EQ(4, logged[0].first);
        EXPECT_EQ(c.logged, logged[0].second);
        EXPECT_EQ(0, FakeSdk::openSessions) << "the session is closed";
        EXPECT_FALSE(std::filesystem::exists(marker()));
    }
    CodecUtil::setMediaSdkForTesting(nullptr);
}

TEST_F(CodecUtilTest, MarkerOfACrashedCheckTurnsTheCheckOffForTheProcess)
{
    // An ofstream does not create folders, and its failure to open would go unnoticed here.
    std::filesystem::create_directories(home.dataFolder() + "Data");
    std::ofstream(marker()).close();
    CodecUtil& codecs = CodecUtil::instance();
    EXPECT_FALSE(codecs.hardwareAcceleratedTranscodingAvailable());
    EXPECT_FALSE(std::filesystem::exists(marker()));
    const auto logged = sink->take();
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ(1, logged[0].first);
    EXPECT_NE(std::string::npos, logged[0].second.find("Myrtask Server crashed when checking"));
    const auto crashed = item(CodecUtil::kCheckCrashedItem);
    EXPECT_TRUE(crashed.localOnly);
    EXPECT_NE(std::string::npos, crashed.value.asString().find("Please update all graphics drivers."));

    // Later checks answer at once, touching nothing.
    std::ofstream(marker()).close();
    // The marker was put back to show that it is not looked at: the first check removed it, this
    // one leaves it in place.
    EXPECT_FALSE(codecs.hardwareAcceleratedTranscodingAvailableInternal(true));
    EXPECT_TRUE(std::filesystem::exists(marker()));
    EXPECT_TRUE(sink->take().empty());
}

// Runs only where no supported libvlc is found. A failed retain() takes no hold on the library, so
// the release() after it throws, as getLibrary() does.
TEST_F(CodecUtilTest, VLCCheckWithoutASupportedVLC)
{
    Ombrik::Foundation::String libvlc;
    Ombrik::Foundation::String libvlccore;
    if (VLC::findLibraries(libvlc, libvlccore))
        GTEST_SKIP() << "a libvlc 2.x is installed here: " << libvlc.c_str();
    EXPECT_EQ(0, CodecUtil::instance().hasPluginVLC());
    EXPECT_EQ(nullptr, VLC::Instance::getInstance(nullptr));
    EXPECT_FALSE(VLC::SharedLibraryManager::getInstance().retain());
    EXPECT_THROW(VLC::SharedLibraryManager::getInstance().release(), Poco::IllegalStateException);
    EXPECT_THROW(VLC::SharedLibraryManager::getInstance().getLibrary(), Poco::IllegalStateException);
}

class CountingDelegate : public CodecUtil::MissingCodecDelegate
{
public:
    void missingCodecReported(const Ombrik::Foundation::String& codecs) override { reports.push_back(codecs.c_str()); }
    std::vector<std::string> reports;
};

// Silencing affects the "codecMissing" item only. Of the four reports the delegate hears three:
// "H.265, DTS", the "AC-3" sent while silenced and the "AC-3" after it; "MP2" comes after its
// removal.
TEST_F(CodecUtilTest, MissingCodecReportsAndTheirSilencing)
{
    CodecUtil& codecs = CodecUtil::instance();
    CountingDelegate delegate;
    codecs.addMissingCodecDelegate(&delegate);

    codecs.reportMissingCodec("H.265, DTS");
    auto missing = item("codecMissing");
    EXPECT_EQ(Json::Value(true), missing.value);
    EXPECT_TRUE(missing.localOnly);

    codecs.clearMissingCodecReport(true);
    EXPECT_EQ(Json::Value(false), item("codecMissing").value);
    EXPECT_TRUE(Core::InfoUtil::instance().isMissingCodecReportDisabled());
    codecs.reportMissingCodec("AC-3");
    EXPECT_EQ(Json::Value(false), item("codecMissing").value);

    codecs.clearMissingCodecReport(false);
    EXPECT_FALSE(Core::InfoUtil::instance().isMissingCodecReportDisabled());
    codecs.reportMissingCodec("AC-3");
    EXPECT_EQ(Json::Value(true), item("codecMissing").value);

    // The delegate lives on this stack frame and CodecUtil outlives it, so it must be removed
    // before the test returns. An ASSERT above this line could skip the removal.
    codecs.removeMissingCodecDelegate(&delegate);
    codecs.reportMissingCodec("MP2");
    EXPECT_EQ((std::vector<std::string>{"H.265, DTS", "AC-3", "AC-3"}), delegate.reports);
}

} // namespace
