#pragma once

#include "Server/Foundation/Buffer.h"
#include "Server/Transcoding/BufferImage.h"

namespace Ombrik::Talveen::Transcoding {

// Image operations that run synchronously on the caller's thread. Scaling goes through a
// private GStreamer bin per call, so any number of threads may scale at once.

// The source scaled to at most maxWidth pixels wide (never wider), with an even height; a
// tight copy when the source has no pixels. Without pixels (logged) when scaling fails.
BufferImage scaleImageToWidth(const Image& source, int maxWidth);

// Fills the destination, sized already, with the source scaled to it. Throws
// Poco::IllegalStateException when the formats differ; false (logged) when no scaled frame
// came back, the destination then keeps what it held.
bool scaleImage(const Image& source, Image& destination);

// JPEG of the image at quality 1 to 100 with 4:2:0 chroma; an empty Buffer for an
// unsupported format, an image without pixels or a failed compression.
Foundation::Buffer encodeJpeg(const Image& image, int quality);

} // namespace Ombrik::Talveen::Transcoding
