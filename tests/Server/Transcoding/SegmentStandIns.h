#pragma once

// Test elements registered under the names of elements that the branch segments create but
// that are built elsewhere, for wiring only: "subtitletransformer" (keeps a copy of its style),
// "assrenderer" and "mpeg4postprocessor".

#include <gst/gst.h>

namespace SegmentTests {

// Registers the stand-ins once.
void registerStandIns();

} // namespace SegmentTests
