#pragma once

#include "Server/Transcoding/Image.h"

#include <memory>

namespace Ombrik::Talveen::Transcoding {

class ScalePipeline;

// Keeps one scaling bin for the sizes it was built for, so that a series of equal-sized frames
// (scrubbing previews) does not rebuild it; any change of format or size rebuilds it. One
// thread at a time.
class ImageScaler
{
public:
    ImageScaler();
    ImageScaler(const ImageScaler&) = delete;
    ImageScaler& operator=(const ImageScaler&) = delete;
    ~ImageScaler();

    // As scaleImage, with "Source and destination image formats must match" when the formats
    // differ. False when no scaled frame came back.
    bool scale(const Image& source, Image& destination);

    // Bins built so far; for tests.
    int pipelinesBuilt() const { return built; }

private:
    std::unique_ptr<ScalePipeline> pipeline;
    int format = 0;
    int sourceWidth = 0;
    int sourceHeight = 0;
    int destinationWidth = 0;
    int destinationHeight = 0;
    int built = 0;
};

} // namespace Ombrik::Talveen::Transcoding
