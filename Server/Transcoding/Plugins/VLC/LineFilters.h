#pragma once

#include "Server/Foundation/String.h"

namespace VLC {

// Standard-error line filters for the noise of VLC's codec modules; each empties a line it
// suppresses.

// VLC's warning blocks (a "[...] ... vlc ... warning" line and the indented lines after it) and
// the messages of its MPEG-2 and MPEG-4 decoders.
void vlcWarningLineFilter(Ombrik::Foundation::String& line);

// The AC-3 encoder's complaints about the channel layout.
void ac3LineFilter(Ombrik::Foundation::String& line);

} // namespace VLC
