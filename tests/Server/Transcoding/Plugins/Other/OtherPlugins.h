/*
 * Gives the test programs one call that brings up GStreamer and makes the plugin elements
 * available to harnesses by name. Tests that create one of these elements call it first, and
 * calling it again does nothing.
 */
#pragma once

#include "Server/Transcoding/Plugins/Other/AACTransform.h"
#include "Server/Transcoding/Plugins/Other/AC3StreamTransform.h"
#include "Server/Transcoding/Plugins/Other/AudioTimestampCorrector.h"
#include "Server/Transcoding/Plugins/Other/BufferMerge.h"
#include "Server/Transcoding/Plugins/Other/H264Processor.h"
#include "Server/Transcoding/Plugins/Other/Mpeg4TimestampParser.h"
#include "Server/Transcoding/Plugins/Other/MpegTimestampParser.h"
#include "Server/Transcoding/Plugins/Other/MlpParse.h"
#include "Server/Transcoding/Plugins/Other/Mpeg4Postprocessor.h"
#include "Server/Transcoding/Plugins/Other/VC1Parse.h"
#include "Server/Transcoding/Plugins/Other/YV12Converter.h"

#include <gst/gst.h>

// Starts GStreamer once for the test program and registers the elements under test.
inline void registerOtherPlugins()
{
    // The static initializer runs the lambda on the first call only, and since the function is
    // inline, all sources that include this header share that one run. gst_init comes first
    // because plugins cannot be registered before it.
    static const bool registered = [] {
        gst_init(nullptr, nullptr);
        return gst_plugin_aactransform_register() && gst_plugin_buffermerge_register() && gst_plugin_audiotimestampcorrector_register()
            && gst_plugin_yv12converter_register() && gst_plugin_mpeg4postprocessor_register()
            && gst_plugin_ac3_stream_transform_register() && gst_plugin_vc1parse2_register() && gst_plugin_mlpparse_register()
            && gst_plugin_h264processor_register()
            && gst_plugin_mpegtimestampparser_register() && gst_plugin_mpeg4timestampparser_register();
    }();
    (void)registered;
}
