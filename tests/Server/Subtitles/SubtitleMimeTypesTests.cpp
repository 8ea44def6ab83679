/*
 * Pins the two semicolon-separated MIME type tables character for character, order included, and
 * then checks the two membership functions against single types. Neither table contains the other:
 * application/x-ssa is only in the supported one, subpicture/x-dvb only in the known one.
 */
#include "Server/Subtitles/SubtitleMimeTypes.h"

#include <gtest/gtest.h>

using namespace Ombrik::Talveen::Subtitles;

TEST(SubtitleMimeTypesTest, KnownAndSupportedTables)
{
    EXPECT_EQ("application/x-ass;application/x-srt;application/x-micro-dvd-sub;application/x-smi;text/plain;"
              "text/x-raw;application/x-attributed-text;subpicture/x-pgs;subpicture/x-dvd;text/x-web-vtt;"
              "subpicture/x-dvb;application/x-subtitle-unknown;subtitle/x-kate;application/x-kate",
              knownSubtitleMimeTypes());
    EXPECT_EQ("application/x-ass;application/x-ssa;application/x-srt;application/x-micro-dvd-sub;application/x-smi;"
              "text/plain;text/x-raw;application/x-attributed-text;subpicture/x-pgs;subpicture/x-dvd;text/x-web-vtt",
              supportedSubtitleMimeTypes());

    // The last four rows fix the matching as whole-entry and case-sensitive: "text/plai" is a
    // prefix of a listed entry and still fails, as do upper-case letters, an added charset
    // parameter and the empty string.
    const struct
    {
        const char* type;
        bool known;
        bool supported;
    } cases[] = {
        {"application/x-ass", true, true},   {"application/x-ssa", false, true},
        {"subpicture/x-dvb", true, false},   {"application/x-kate", true, false},
        {"subtitle/x-kate", true, false},    {"text/x-web-vtt", true, true},
        {"application/X-SRT", false, false}, {"text/plain; charset=utf-8", false, false},
        {"text/plai", false, false},         {"", false, false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.known, isSubtitleMimeType(c.type)) << c.type;
        EXPECT_EQ(c.supported, isSupportedSubtitleMimeType(c.type)) << c.type;
    }
}
