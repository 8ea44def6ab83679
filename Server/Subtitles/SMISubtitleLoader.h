#pragma once

#include "Server/Subtitles/SubtitleLoader.h"

namespace Ombrik::Talveen::Subtitles {

// SAMI files (extensions "smi", "sami"): one reference per language class, its class in the
// loader property "class", loaded as time-based attributed text. Reads at most kTextLimit
// bytes, like the other text loaders.
class SMISubtitleLoader : public SubtitleLoader
{
public:
    static constexpr const char* kMimeType = "application/x-smi";

    Foundation::List<SubtitleReference> referencesForFile(const Foundation::String& path) const override;
    bool canLoad(const SubtitleReference& reference) const override;
    Foundation::AutoPtr<SubtitleData> load(const SubtitleReference& reference,
                                           const Foundation::String& encoding) const override;
};

} // namespace Ombrik::Talveen::Subtitles
