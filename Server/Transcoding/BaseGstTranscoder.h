#pragma once

#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/Topology.h"

#include <glib.h>

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// The base of the transcoders. So far it carries the options of one transcode, which the
// branch segments read while they are built, the choice of the segment class for a decoded
// pad, the text a pipeline error is shown with and the clean-up's wait for the GLib loop.
class BaseGstTranscoder
{
public:
    // A plain record; the branch segments read the transcoder's copy during construction.
    struct Options
    {
        std::int64_t timeOffset = 0;     // ns, shift of the decoder's output timestamps
        std::int64_t audioOffset = 0;    // ns, audio delay
        double audioGain = 0;            // added to the audio volume, times 5
        std::int64_t subtitleOffset = 0; // ns, subtitle delay
        std::int32_t pixelAspectRatioOverrideNumerator = 0;
        std::int32_t pixelAspectRatioOverrideDenominator = 0;
        float subtitleScaleAdjustment = 1.0f;
        Foundation::String subtitleColor;
        std::int32_t deinterlaceMode = 0; // 0 none, 1 automatic, 2 forced, 3 inverse telecine
    };

    // The segment class that takes a decoded pad of a branch.
    enum class SegmentKind
    {
        eNone,
        eSubtitleRender,
        eSubtitlePassthrough,
        eVideoIFrame,
        eVideo,
        eAudio,
        eVideoIFramePassthrough,
        eVideoPassthrough, // made by the subclass
        eAudioPassthrough  // made by the subclass
    };

    // The segment for a pad of this media type ("video/x-raw", "audio/mpeg", …) feeding the
    // branch; eNone leaves the pad unlinked.
    static SegmentKind chooseSegment(const Foundation::String& mediaType, const Topology::Branch& branch);

    // A pipeline error as the user sees it.
    struct ErrorText
    {
        bool dropped = false;      // a write failure of the output, which the reader caused
        Foundation::String text;   // the message, with the missing-codec sentence when codecs lack
        Foundation::String codecs; // the short names of the missing codecs, ", " between them
    };

    // Composes the text of a bus error; missingCaps are the caps strings no plug-in was found
    // for.
    static ErrorText composeErrorText(const GError& error, const Foundation::Set<Foundation::String>& missingCaps);

    // The clean-up's hand-shake with the loop that runs the bus watches: returns once no
    // callback is being dispatched on the context. True when a loop ran a pass for it; false
    // when nobody iterates the context (the loop has returned at shut-down), which is found
    // out also while waiting, so a stopped loop never blocks the caller. Never call it on the
    // thread that runs the loop.
    static bool waitForMainLoop(GMainContext* context);
};

} // namespace Ombrik::Talveen::Transcoding
