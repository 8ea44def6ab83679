/*
 * Asks a MediaInfo holding one video stream flagged as missing its plugin for its missing codec
 * message. That single call must both return the user-facing text and pass the codec names on to
 * the delegate registered with CodecUtil, which stores them for comparison.
 */
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Core/Model/MediaInfoKeys.h"
#include "Server/Transcoding/CodecUtil.h"
#include "TranscodingHome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Ombrik::Talveen;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::Set;
using Ombrik::Foundation::String;

namespace {

class RecordingDelegate : public Transcoding::CodecUtil::MissingCodecDelegate
{
public:
    void missingCodecReported(const String& codecs) override { reports.push_back(codecs.str()); }
    std::vector<std::string> reports;
};

} // namespace

// The transcoding library installs the hook: the text names the product and the codecs
// reach CodecUtil's report.
TEST(MissingCodecHookTest, MessageNamesTheProductAndReportsTheCodecs)
{
    TranscodingTests::TranscodingHome home;
    RecordingDelegate delegate;
    // CodecUtil is shared by the whole process and is handed a pointer to a local object, so the
    // delegate has to be removed before this test returns.
    Transcoding::CodecUtil::instance().addMissingCodecDelegate(&delegate);

    AutoPtr<Model::MediaInfo> info(new Model::MediaInfo);
    AutoPtr<Model::MediaInfo::Stream> video(new Model::MediaInfo::Stream(1, "video_0"));
    video->setProperty(Model::MediaInfoKeys::CodecDescriptionShort, Model::Value("HEVC"));
    video->setProperty(Model::MediaInfoKeys::MissingPlugin, Model::Value(true));
    info->addStream(video);

    EXPECT_EQ("Myrtask Server is missing codec: HEVC. Please see Myrtask Server properties, this can most likely be "
              "resolved.",
              info->getMissingCodecMessage(Set<String>()).str());
    // EXPECT checks do not leave the function on failure, so the removal below still runs; an
    // ASSERT would skip it.
    EXPECT_EQ(std::vector<std::string>{"HEVC"}, delegate.reports);
    Transcoding::CodecUtil::instance().removeMissingCodecDelegate(&delegate);
}
