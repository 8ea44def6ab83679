#pragma once

#include <gst/codecparsers/gsth264parser.h>
#include <gst/gst.h>

G_BEGIN_DECLS

// Writes a sequence parameter set NAL unit (header byte, RBSP with emulation prevention) from
// parsed values, so that a change to one field (the sample aspect ratio) leaves every other
// field as it was. The header byte is taken as given. Returns NULL when a value cannot be
// written.
GBytes* h264_sps_writer_write(guint8 header, const GstH264SPS* sps);

// Reads the leading exp-Golomb id of a parameter set after its fixed fields: the
// seq_parameter_set_id of an SPS or the pic_parameter_set_id of a PPS. 255 when it cannot be
// read.
guint h264_sps_writer_sps_id(const guint8* nal, gsize size);
guint h264_sps_writer_pps_id(const guint8* nal, gsize size);

G_END_DECLS
