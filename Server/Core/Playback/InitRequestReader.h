#pragma once

#include "Server/Core/MediaInfo/ListedSubtitleReference.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/String.h"
#include "Server/Subtitles/SubtitleReference.h"
#include "Server/Transcoding/InitRequest.h"

#include <json/value.h>

namespace Ombrik::Talveen::Model {

// Fills the request from the JSON of a playback request ("itemId", the stream names,
// "subtitleReference", the adjustments, flags and profile lists). The item id resolves
// through the checked door with the requesting user, so an account reaches only the files of
// shares it may see; an id that gives no playable file fails with "Invalid file." in
// errorText. The client identity is not read: the caller sets it from the connection.
// A value of the wrong JSON type throws Json::LogicError.
bool parseInitRequest(Transcoding::InitRequest& request, const Json::Value& object, const Foundation::String& userId,
                      Foundation::String& errorText);

} // namespace Ombrik::Talveen::Model
