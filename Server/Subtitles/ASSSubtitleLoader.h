#pragma once

#include "Server/Subtitles/SubtitleLoader.h"

namespace Ombrik::Talveen::Subtitles {

// ASS and SSA scripts (extensions "ass", "ssa", never opened to decide) as ASS events with
// the script header as codec data.
class ASSSubtitleLoader : public SubtitleLoader
{
public:
    static constexpr const char* kMimeType = "application/x-ass";

    Foundation::List<SubtitleReference> referencesForFile(const Foundation::String& path) const override;
    bool canLoad(const SubtitleReference& reference) const override;
    Foundation::AutoPtr<SubtitleData> load(const SubtitleReference& reference,
                                           const Foundation::String& encoding) const override;
};

} // namespace Ombrik::Talveen::Subtitles
