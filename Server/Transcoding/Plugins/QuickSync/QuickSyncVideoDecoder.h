#pragma once

#include <gst/gst.h>

// Registers one "qsvdec_<row>" decoder element per codec table row with a Media SDK codec id:
// rank 65 for the hardware-only rows ("_hw"), 64 for the others.
gboolean quick_sync_video_decoders_init(GstPlugin* plugin);

// Test hook: the pause between two recovery attempts after a lost device (200 ms).
void quick_sync_video_decoder_set_recovery_delay_for_testing(gulong microseconds);
