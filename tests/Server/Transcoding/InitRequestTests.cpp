/*
 * Checks which values a new InitRequest and InitResponse start with, and that a copied request can
 * be changed without touching the original.
 */
#include "Server/Transcoding/InitRequest.h"

#include <gtest/gtest.h>

namespace Ombrik::Talveen::Transcoding {
namespace {

TEST(InitRequestTest, DefaultsAreEmptyAndCopiesAreIndependent)
{
    InitRequest request;
    EXPECT_TRUE(request.filePath.isEmpty());
    EXPECT_EQ(-1, request.subtitleReference.getType());
    EXPECT_EQ(0, request.deinterlaceMode);
    EXPECT_EQ(0, request.surroundMode);
    EXPECT_FALSE(request.encrypted);
    EXPECT_FALSE(request.allowSoftSubtitles);
    EXPECT_EQ(0.0, request.clientVersion);
    EXPECT_TRUE(request.videoProfiles.isEmpty());
    EXPECT_TRUE(request.options.isEmpty());

    request.videoProfiles->push_back("1200");
    request.options->emplace("a", Model::Value(1));
    InitRequest copy = request;
    // Both lists are changed through the copy. If the two requests still shared them, the original
    // would end up with two profiles and no options.
    copy.videoProfiles->push_back("32");
    copy.options->clear();
    EXPECT_EQ(1u, request.videoProfiles.size());
    EXPECT_EQ(1u, request.options.size());
    EXPECT_EQ(2u, copy.videoProfiles.size());

    InitResponse response;
    EXPECT_EQ(0.0, response.segmentLength);
    EXPECT_TRUE(response.simplePlayback.regularURLPattern.mainContent.isEmpty());
}

} // namespace
} // namespace Ombrik::Talveen::Transcoding
