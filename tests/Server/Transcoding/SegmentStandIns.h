#pragma once

// Test elements registered under the names of elements that the branch segments create but
// that are built elsewhere: "vorkast" (x264enc in this process, configured from its "settings"
// structure as the Vorkast program configures its own), and, for wiring only,
// "subtitletransformer", "assrenderer" and "mpeg4postprocessor".

#include <gst/gst.h>

namespace SegmentTests {

// Registers the stand-ins once; the "vorkast" one only when no "vorkast" factory exists.
void registerStandIns();

} // namespace SegmentTests
