#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

// "vorkast": an H.264 encoder element that hands its work to the Vorkast program. Raw I420
// or YV12 frames go to the program with their caps, segment and the "settings" structure of
// x264enc property values; what the program returns for this element's stream leaves the src
// pad from a task. Registering the plug-in starts the Vorkast client and its program.
gboolean gst_plugin_vorkast_register(void);

G_END_DECLS

namespace Ombrik {
namespace Talveen {
namespace Transcoding {
namespace Vorkast {

// Stops the Vorkast program and destroys the client; once, at shut-down, after the main loop.
void shutdownClient();

} // namespace Vorkast
} // namespace Transcoding
} // namespace Talveen
} // namespace Ombrik
