#pragma once

#include <gst/gst.h>

// Registers "qsvenc_h264" (the Media SDK may fall back to software) and "qsvenc_h264_hw"
// (hardware only), both at rank 0.
gboolean quick_sync_video_encoders_init(GstPlugin* plugin);

// Whether an element of the registered factory of that name can be made here: the test that
// its constructor runs, asked before creating one, so that callers never meet a constructor
// that returns no object (which GLib reports as a critical).
gboolean quick_sync_video_encoder_is_available(const gchar* factory_name);

// Test hook: the pause between two recovery attempts after a lost device (200 ms).
void quick_sync_video_encoder_set_recovery_delay_for_testing(gulong microseconds);
