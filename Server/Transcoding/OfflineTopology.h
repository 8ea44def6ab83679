#pragma once

#include "Server/Core/Conversion/ConversionRequest.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/BaseGstTranscoder.h"
#include "Server/Transcoding/Topology.h"

namespace Ombrik::Talveen::Transcoding {

// The topology of one offline conversion: the requested video stream (as the first video
// stream of the source), transcoded or copied, with its subtitles drawn in or carried as
// text, and the requested audio stream, all into one MP4 muxer. External subtitles are read
// only when they are a subtitle file of the source at sourcePath.
Foundation::AutoPtr<Topology> createOfflineTopology(const Model::ConversionService::ConversionRequest& request,
                                                    const Foundation::AutoPtr<Model::MediaInfo>& mediaInfo,
                                                    const Foundation::String& sourcePath = Foundation::String());

// The transcoder options of the conversion. Offsets come from clients: one that is not a
// finite number of seconds within ±10^6 throws Poco::InvalidArgumentException.
BaseGstTranscoder::Options offlineTranscoderOptions(const Model::ConversionService::ConversionRequest& request,
                                                    const Foundation::AutoPtr<Model::MediaInfo>& mediaInfo);

// Seconds to nanoseconds, truncated; Poco::InvalidArgumentException (naming what) for values
// that are not finite or beyond ±10^6 s.
std::int64_t offsetNanoseconds(double seconds, const char* what);

} // namespace Ombrik::Talveen::Transcoding
