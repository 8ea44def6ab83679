#pragma once

#include "Server/Subtitles/SubtitleLoader.h"

namespace Ombrik::Talveen::Subtitles {

// MicroDVD files (extension "sub" with a MicroDVD line among the first items of its first
// 64 KiB) as frame-based attributed text.
class MicroDVDSubtitleLoader : public SubtitleLoader
{
public:
    static constexpr const char* kMimeType = "application/x-micro-dvd-sub";
    static constexpr long long kProbeLimit = 65536;

    Foundation::List<SubtitleReference> referencesForFile(const Foundation::String& path) const override;
    bool canLoad(const SubtitleReference& reference) const override;
    Foundation::AutoPtr<SubtitleData> load(const SubtitleReference& reference,
                                           const Foundation::String& encoding) const override;
};

} // namespace Ombrik::Talveen::Subtitles
